// A test peer for the multiplexing layer, built on the reference smux,
// yamux and HTTP/2 libraries.
//
// server -listen PORT [-smux-keepalive D] [-yamux-keepalive D] [-bare]
//
//	[-brutal-down BPS]
//
//	A SOCKS5 and HTTP CONNECT front: a connection for the reserved
//	destination sp.mux.sing-box.arpa:444 is a carrier (preface, optional
//	padding, then an smux v1, yamux or HTTP/2 session in the server role);
//	every stream's request is dialled (TCP, or UDP with datagram framing)
//	and answered with the status byte. Each carrier's preface is logged
//	as "carrier protocol=P padding=B". With -bare there is no front: every
//	connection is a carrier. A stream for _BrutalBwExchange:0 is the
//	bandwidth exchange, logged as "brutal exchange client-receive=N": with
//	-brutal-down it is answered ok with BPS, without it refused (ok=0,
//	"brutal not enabled").
//
// bench -protocol smux|yamux|h2mux (-streams N -bytes B | -opens N -workers W)
//
//	A client and a server session of the protocol in this process over one
//	loopback TCP connection. Every stream carries a u64 BE count and that
//	many bytes; the server answers one byte when it has them all. Prints
//	"MiB/s X" for B bytes spread over N streams at once, or "opens/s X"
//	for N one-byte streams opened by W workers.
//
// echo -listen PORT -protocol smux|yamux [-version N] [-keepalive D]
//
//	A bare session server (no front, no preface) whose streams echo what
//	they read, with the library's keepalive every D (0: off; smux times a
//	silent peer out after 5 D).
//
// client -proxy PORT -front socks5|http|none -protocol smux|yamux|h2mux
//
//	[-padding] [-brutal BPS] -http HOST:PORT -udp HOST:PORT -streams N
//
//	Opens one carrier through the proxy's front (none: the port is the
//	multiplexing server itself), with -brutal first the bandwidth exchange
//	telling BPS ("brutal ok N" with the server's ceiling, or "brutal
//	refused: MSG" and exit 3), then N streams at once, each an HTTP GET of
//	/goN to the origin, and one UDP stream per-packet addressed to the
//	echo; exits 0 when every answer is right.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
	"golang.org/x/net/http2"
)

const muxHost = "sp.mux.sing-box.arpa"
const brutalHost = "_BrutalBwExchange"

// ---- padded framing: the first 16 frames each way ----

type padConn struct {
	net.Conn
	rmu, wmu sync.Mutex
	rframes  int
	rleft    int // payload bytes of the current frame still to read
	rpad     int
	wframes  int
	rbuf     *bufio.Reader
}

func newPadConn(c net.Conn, r *bufio.Reader) *padConn { return &padConn{Conn: c, rbuf: r} }

func randN(lo, n int64) int {
	v, _ := rand.Int(rand.Reader, big.NewInt(n))
	return int(lo + v.Int64())
}

func (p *padConn) Read(b []byte) (int, error) {
	p.rmu.Lock()
	defer p.rmu.Unlock()
	for p.rleft == 0 {
		if p.rpad > 0 {
			if _, err := io.CopyN(io.Discard, p.rbuf, int64(p.rpad)); err != nil {
				return 0, err
			}
			p.rpad = 0
		}
		if p.rframes >= 16 {
			return p.rbuf.Read(b)
		}
		var h [4]byte
		if _, err := io.ReadFull(p.rbuf, h[:]); err != nil {
			return 0, err
		}
		p.rframes++
		p.rleft = int(binary.BigEndian.Uint16(h[:2]))
		p.rpad = int(binary.BigEndian.Uint16(h[2:]))
		if p.rleft == 0 && p.rpad == 0 {
			continue
		}
	}
	if len(b) > p.rleft {
		b = b[:p.rleft]
	}
	n, err := p.rbuf.Read(b)
	p.rleft -= n
	return n, err
}

func (p *padConn) Write(b []byte) (int, error) {
	p.wmu.Lock()
	defer p.wmu.Unlock()
	done := 0
	for p.wframes < 16 && (done < len(b) || len(b) == 0) {
		n := len(b) - done
		if n > 65535 {
			n = 65535
		}
		pad := randN(256, 512)
		f := make([]byte, 4+n+pad)
		binary.BigEndian.PutUint16(f, uint16(n))
		binary.BigEndian.PutUint16(f[2:], uint16(pad))
		copy(f[4:], b[done:done+n])
		rand.Read(f[4+n:])
		if _, err := p.Conn.Write(f); err != nil {
			return done, err
		}
		p.wframes++
		done += n
		if len(b) == 0 {
			return 0, nil
		}
	}
	if done < len(b) {
		n, err := p.Conn.Write(b[done:])
		return done + n, err
	}
	return done, nil
}

// bufConn reads through a bufio.Reader that may already hold bytes.
type bufConn struct {
	net.Conn
	r *bufio.Reader
}

func (c *bufConn) Read(b []byte) (int, error) { return c.r.Read(b) }

// ---- addresses, stream requests, status ----

func readAddr(r io.Reader) (string, error) {
	var fam [1]byte
	if _, err := io.ReadFull(r, fam[:]); err != nil {
		return "", err
	}
	var host string
	switch fam[0] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("unknown address family %d", fam[0])
	}
	var port [2]byte
	if _, err := io.ReadFull(r, port[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(port[:])))), nil
}

func appendAddr(b []byte, hostport string) []byte {
	host, ps, _ := net.SplitHostPort(hostport)
	port, _ := strconv.Atoi(ps)
	if ip := net.ParseIP(host); ip != nil && ip.To4() != nil {
		b = append(b, 1)
		b = append(b, ip.To4()...)
	} else if ip != nil {
		b = append(b, 4)
		b = append(b, ip.To16()...)
	} else {
		b = append(b, 3, byte(len(host)))
		b = append(b, host...)
	}
	return binary.BigEndian.AppendUint16(b, uint16(port))
}

func writeStatusError(w io.Writer, msg string) {
	b := []byte{1}
	b = binary.AppendUvarint(b, uint64(len(msg)))
	w.Write(append(b, msg...))
}

// ---- server ----

type serverOpts struct {
	// Serves one stream; serveStream when nil.
	handle         func(net.Conn)
	smuxKeepAlive  time.Duration
	yamuxKeepAlive time.Duration
	brutalDown     uint64 // 0: Brutal off
	bare           bool
}

// The bandwidth exchange: the client's ceiling in, the status byte and
// either ok=1 with ours or ok=0 with a message out.
func serveBrutal(s net.Conn, o serverOpts) {
	var b [8]byte
	if _, err := io.ReadFull(s, b[:]); err != nil {
		return
	}
	log.Printf("brutal exchange client-receive=%d", binary.BigEndian.Uint64(b[:]))
	if o.brutalDown == 0 {
		msg := "brutal not enabled"
		out := binary.AppendUvarint([]byte{0, 0}, uint64(len(msg)))
		s.Write(append(out, msg...))
		return
	}
	s.Write(binary.BigEndian.AppendUint64([]byte{0, 1}, o.brutalDown))
}

func serveStream(s net.Conn, o serverOpts) {
	defer s.Close()
	var fl [2]byte
	if _, err := io.ReadFull(s, fl[:]); err != nil {
		return
	}
	flags := binary.BigEndian.Uint16(fl[:])
	dest, err := readAddr(s)
	if err != nil {
		writeStatusError(s, err.Error())
		return
	}
	if dest == net.JoinHostPort(brutalHost, "0") {
		serveBrutal(s, o)
		return
	}
	if flags&1 == 0 {
		up, err := net.DialTimeout("tcp", dest, 5*time.Second)
		if err != nil {
			writeStatusError(s, err.Error())
			return
		}
		defer up.Close()
		// The status goes out in front of the first data.
		go func() {
			buf := make([]byte, 32768)
			first := true
			for {
				n, err := up.Read(buf)
				if n > 0 {
					out := buf[:n]
					if first {
						out = append([]byte{0}, out...)
						first = false
					}
					if _, werr := s.Write(out); werr != nil {
						break
					}
				}
				if err != nil {
					break
				}
			}
			if first {
				s.Write([]byte{0})
			}
			s.Close()
		}()
		io.Copy(up, s)
		return
	}
	perPacket := flags&2 != 0
	u, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		writeStatusError(s, err.Error())
		return
	}
	defer u.Close()
	var wmu sync.Mutex
	wmu.Lock()
	s.Write([]byte{0})
	wmu.Unlock()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := u.ReadFromUDP(buf)
			if err != nil {
				return
			}
			var out []byte
			if perPacket {
				out = appendAddr(out, from.String())
			}
			out = binary.BigEndian.AppendUint16(out, uint16(n))
			out = append(out, buf[:n]...)
			wmu.Lock()
			_, err = s.Write(out)
			wmu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	r := bufio.NewReader(s)
	for {
		to := dest
		if perPacket {
			if to, err = readAddr(r); err != nil {
				return
			}
		}
		var l [2]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return
		}
		p := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(r, p); err != nil {
			return
		}
		addr, err := net.ResolveUDPAddr("udp", to)
		if err != nil {
			return
		}
		u.WriteToUDP(p, addr)
	}
}

func serveCarrier(c net.Conn, r *bufio.Reader, o serverOpts) {
	defer c.Close()
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	head := make([]byte, 2)
	if _, err := io.ReadFull(r, head); err != nil {
		return
	}
	version, protocol := head[0], head[1]
	padding := false
	if version > 1 || protocol > 2 {
		log.Printf("bad preface %x", head)
		return
	}
	if version == 1 {
		var f [1]byte
		if _, err := io.ReadFull(r, f[:]); err != nil {
			return
		}
		if f[0] == 1 {
			padding = true
			var l [2]byte
			if _, err := io.ReadFull(r, l[:]); err != nil {
				return
			}
			if _, err := io.CopyN(io.Discard, r, int64(binary.BigEndian.Uint16(l[:]))); err != nil {
				return
			}
		}
	}
	c.SetReadDeadline(time.Time{})
	if o.handle == nil {
		log.Printf("carrier protocol=%d padding=%v", protocol, padding)
		o.handle = func(s net.Conn) { serveStream(s, o) }
	}
	var conn net.Conn = &bufConn{c, r}
	if padding {
		conn = newPadConn(c, r)
	}
	switch protocol {
	case 0:
		cfg := smux.DefaultConfig()
		cfg.KeepAliveDisabled = o.smuxKeepAlive == 0
		if o.smuxKeepAlive > 0 {
			cfg.KeepAliveInterval = o.smuxKeepAlive
			cfg.KeepAliveTimeout = 5 * o.smuxKeepAlive
		}
		sess, err := smux.Server(conn, cfg)
		if err != nil {
			return
		}
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				log.Printf("smux session ended: %v", err)
				return
			}
			go o.handle(s)
		}
	case 1:
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		cfg.EnableKeepAlive = o.yamuxKeepAlive > 0
		if o.yamuxKeepAlive > 0 {
			cfg.KeepAliveInterval = o.yamuxKeepAlive
			cfg.ConnectionWriteTimeout = 5 * o.yamuxKeepAlive
		}
		sess, err := yamux.Server(conn, cfg)
		if err != nil {
			return
		}
		for {
			s, err := sess.Accept()
			if err != nil {
				log.Printf("yamux session ended: %v", err)
				return
			}
			go o.handle(s)
		}
	case 2:
		srv := &http2.Server{}
		srv.ServeConn(conn, &http2.ServeConnOpts{Handler: http.HandlerFunc(
			func(w http.ResponseWriter, req *http.Request) {
				if req.Method != "CONNECT" {
					w.WriteHeader(http.StatusBadRequest)
					return
				}
				w.WriteHeader(http.StatusOK)
				w.(http.Flusher).Flush()
				o.handle(&h2Stream{r: req.Body, w: w})
			})})
	}
}

// One HTTP/2 CONNECT stream as a net.Conn.
type h2Stream struct {
	net.Conn
	r  io.ReadCloser
	w  io.Writer
	mu sync.Mutex
}

func (s *h2Stream) Read(b []byte) (int, error) { return s.r.Read(b) }
func (s *h2Stream) Write(b []byte) (int, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	n, err := s.w.Write(b)
	if f, ok := s.w.(http.Flusher); ok {
		f.Flush()
	}
	return n, err
}
func (s *h2Stream) Close() error { return s.r.Close() }

func serveFront(c net.Conn, o serverOpts) {
	r := bufio.NewReader(c)
	first, err := r.Peek(1)
	if err != nil {
		c.Close()
		return
	}
	var dest string
	if first[0] == 5 {
		var h [2]byte
		io.ReadFull(r, h[:])
		io.CopyN(io.Discard, r, int64(h[1]))
		c.Write([]byte{5, 0})
		var req [3]byte
		if _, err := io.ReadFull(r, req[:]); err != nil || req[1] != 1 {
			c.Close()
			return
		}
		if dest, err = readAddr(r); err != nil {
			c.Close()
			return
		}
		c.Write([]byte{5, 0, 0, 1, 0, 0, 0, 0, 0, 0})
	} else {
		req, err := http.ReadRequest(r)
		if err != nil || req.Method != "CONNECT" {
			c.Close()
			return
		}
		dest = req.Host
		c.Write([]byte("HTTP/1.1 200 Connection established\r\n\r\n"))
	}
	host, port, _ := net.SplitHostPort(dest)
	if host != muxHost || port != "444" {
		log.Printf("not a carrier: %s", dest)
		c.Close()
		return
	}
	serveCarrier(c, r, o)
}

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	listen := fs.Int("listen", 0, "port")
	var o serverOpts
	fs.DurationVar(&o.smuxKeepAlive, "smux-keepalive", 0, "smux keepalive interval (0: off)")
	fs.DurationVar(&o.yamuxKeepAlive, "yamux-keepalive", 0, "yamux ping interval (0: off)")
	fs.Uint64Var(&o.brutalDown, "brutal-down", 0, "Brutal receive ceiling, bytes/s (0: off)")
	fs.BoolVar(&o.bare, "bare", false, "no SOCKS5/HTTP front: every connection is a carrier")
	fs.Parse(args)
	l, err := net.Listen("tcp", "127.0.0.1:"+strconv.Itoa(*listen))
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("listening on %s", l.Addr())
	for {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		if o.bare {
			go serveCarrier(c, bufio.NewReader(c), o)
		} else {
			go serveFront(c, o)
		}
	}
}

// ---- client ----

type opener func() (net.Conn, error)

func dialCarrier(proxy int, front string) (net.Conn, error) {
	c, err := net.DialTimeout("tcp", "127.0.0.1:"+strconv.Itoa(proxy), 5*time.Second)
	if err != nil {
		return nil, err
	}
	dest := net.JoinHostPort(muxHost, "444")
	if front == "none" {
		return c, nil
	}
	if front == "socks5" {
		c.Write([]byte{5, 1, 0})
		var h [2]byte
		if _, err := io.ReadFull(c, h[:]); err != nil || h[1] != 0 {
			return nil, fmt.Errorf("socks5 method: %v", err)
		}
		c.Write(appendAddr([]byte{5, 1, 0}, dest))
		var rep [4]byte
		if _, err := io.ReadFull(c, rep[:]); err != nil || rep[1] != 0 {
			return nil, fmt.Errorf("socks5 connect refused: %v %x", err, rep)
		}
		skip := map[byte]int{1: 4 + 2, 4: 16 + 2}[rep[3]]
		if rep[3] == 3 {
			var l [1]byte
			io.ReadFull(c, l[:])
			skip = int(l[0]) + 2
		}
		if _, err := io.CopyN(io.Discard, c, int64(skip)); err != nil {
			return nil, err
		}
		return c, nil
	}
	fmt.Fprintf(c, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", dest, dest)
	r := bufio.NewReader(c)
	resp, err := http.ReadResponse(r, &http.Request{Method: "CONNECT"})
	if err != nil || resp.StatusCode != 200 {
		return nil, fmt.Errorf("CONNECT refused: %v", err)
	}
	return &bufConn{c, r}, nil
}

func clientSession(c net.Conn, protocol string, padding bool) (opener, error) {
	proto := map[string]byte{"smux": 0, "yamux": 1, "h2mux": 2}[protocol]
	if padding {
		n := randN(256, 512)
		p := []byte{1, proto, 1, byte(n >> 8), byte(n)}
		pad := make([]byte, n)
		rand.Read(pad)
		c.Write(append(p, pad...))
		c = newPadConn(c, bufio.NewReader(c))
	} else {
		c.Write([]byte{0, proto})
	}
	switch protocol {
	case "smux":
		cfg := smux.DefaultConfig()
		cfg.KeepAliveDisabled = true
		s, err := smux.Client(c, cfg)
		if err != nil {
			return nil, err
		}
		return func() (net.Conn, error) { return s.OpenStream() }, nil
	case "yamux":
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		s, err := yamux.Client(c, cfg)
		if err != nil {
			return nil, err
		}
		return func() (net.Conn, error) { return s.Open() }, nil
	}
	tr := &http2.Transport{}
	cc, err := tr.NewClientConn(c)
	if err != nil {
		return nil, err
	}
	return func() (net.Conn, error) {
		pr, pw := io.Pipe()
		req := &http.Request{Method: "CONNECT", URL: &url.URL{Host: "localhost"}, Host: "localhost",
			Header: http.Header{}, Body: pr, ContentLength: -1, Proto: "HTTP/2.0", ProtoMajor: 2}
		s := &h2Client{pw: pw, ready: make(chan struct{})}
		go func() {
			resp, err := cc.RoundTrip(req)
			if err == nil && resp.StatusCode != 200 {
				err = fmt.Errorf("status %d", resp.StatusCode)
			}
			s.resp, s.err = resp, err
			close(s.ready)
		}()
		return s, nil
	}, nil
}

// The client side of an HTTP/2 CONNECT stream: writes go out at once, reads
// wait for the response.
type h2Client struct {
	net.Conn
	pw    *io.PipeWriter
	ready chan struct{}
	resp  *http.Response
	err   error
}

func (s *h2Client) Write(b []byte) (int, error) { return s.pw.Write(b) }
func (s *h2Client) Read(b []byte) (int, error) {
	<-s.ready
	if s.err != nil {
		return 0, s.err
	}
	return s.resp.Body.Read(b)
}
func (s *h2Client) Close() error {
	s.pw.Close()
	return nil
}

// A client stream: the request goes out first, the status comes off the
// first read.
func openStream(open opener, flags uint16, dest string) (net.Conn, *bufio.Reader, error) {
	s, err := open()
	if err != nil {
		return nil, nil, err
	}
	req := binary.BigEndian.AppendUint16(nil, flags)
	if _, err := s.Write(appendAddr(req, dest)); err != nil {
		return nil, nil, err
	}
	return s, bufio.NewReader(s), nil
}

func readStatus(r *bufio.Reader) error {
	st, err := r.ReadByte()
	if err != nil {
		return err
	}
	if st == 0 {
		return nil
	}
	n, err := binary.ReadUvarint(r)
	if err != nil || n > 65535 {
		return errors.New("bad status")
	}
	msg := make([]byte, n)
	io.ReadFull(r, msg)
	return fmt.Errorf("remote error: %s", msg)
}

func httpGet(open opener, origin string, path string) error {
	s, r, err := openStream(open, 0, origin)
	if err != nil {
		return err
	}
	defer s.Close()
	fmt.Fprintf(s, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, origin)
	if err := readStatus(r); err != nil {
		return err
	}
	resp, err := http.ReadResponse(r, nil)
	if err != nil {
		return err
	}
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	if resp.StatusCode != 200 || !bytes.Contains(body, []byte(path)) {
		return fmt.Errorf("GET %s: %d %q", path, resp.StatusCode, body)
	}
	return nil
}

func udpEcho(open opener, echo string) error {
	s, r, err := openStream(open, 3, muxHost+":444")
	if err != nil {
		return err
	}
	defer s.Close()
	for _, p := range []string{"one", strings.Repeat("two", 500)} {
		d := appendAddr(nil, echo)
		d = binary.BigEndian.AppendUint16(d, uint16(len(p)))
		if _, err := s.Write(append(d, p...)); err != nil {
			return err
		}
	}
	if err := readStatus(r); err != nil {
		return err
	}
	for _, p := range []string{"one", strings.Repeat("two", 500)} {
		from, err := readAddr(r)
		if err != nil {
			return err
		}
		var l [2]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return err
		}
		got := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(r, got); err != nil {
			return err
		}
		if from != echo || string(got) != "echo:"+p {
			return fmt.Errorf("udp: from %s got %q", from, got)
		}
	}
	return nil
}

// The bandwidth exchange before any user stream: our ceiling out, the
// server's back.
func brutalExchange(open opener, receive uint64) (uint64, error) {
	s, r, err := openStream(open, 0, net.JoinHostPort(brutalHost, "0"))
	if err != nil {
		return 0, err
	}
	defer s.Close()
	if _, err := s.Write(binary.BigEndian.AppendUint64(nil, receive)); err != nil {
		return 0, err
	}
	if err := readStatus(r); err != nil {
		return 0, err
	}
	ok, err := r.ReadByte()
	if err != nil {
		return 0, err
	}
	if ok == 0 {
		n, err := binary.ReadUvarint(r)
		if err != nil || n > 65535 {
			return 0, errors.New("bad brutal answer")
		}
		msg := make([]byte, n)
		if _, err := io.ReadFull(r, msg); err != nil {
			return 0, err
		}
		return 0, &brutalRefused{string(msg)}
	}
	var b [8]byte
	if _, err := io.ReadFull(r, b[:]); err != nil {
		return 0, err
	}
	return binary.BigEndian.Uint64(b[:]), nil
}

type brutalRefused struct{ msg string }

func (e *brutalRefused) Error() string { return "brutal refused: " + e.msg }

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	proxy := fs.Int("proxy", 0, "proxy port")
	front := fs.String("front", "socks5", "socks5 or http")
	protocol := fs.String("protocol", "smux", "smux, yamux or h2mux")
	padding := fs.Bool("padding", false, "padded carrier")
	origin := fs.String("http", "", "HTTP origin host:port")
	echo := fs.String("udp", "", "UDP echo host:port")
	streams := fs.Int("streams", 8, "streams at once")
	brutal := fs.Uint64("brutal", 0, "Brutal exchange first, this receive ceiling in bytes/s")
	fs.Parse(args)
	c, err := dialCarrier(*proxy, *front)
	if err != nil {
		log.Fatal(err)
	}
	open, err := clientSession(c, *protocol, *padding)
	if err != nil {
		log.Fatal(err)
	}
	if *brutal > 0 {
		peer, err := brutalExchange(open, *brutal)
		var refused *brutalRefused
		if errors.As(err, &refused) {
			fmt.Println(err)
			os.Exit(3)
		}
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("brutal ok %d\n", peer)
	}
	errs := make(chan error, *streams+1)
	for i := 0; i < *streams; i++ {
		go func(i int) { errs <- httpGet(open, *origin, fmt.Sprintf("/go%d", i)) }(i)
	}
	if *echo != "" {
		go func() { errs <- udpEcho(open, *echo) }()
	} else {
		errs <- nil
	}
	failed := false
	for i := 0; i < *streams+1; i++ {
		if err := <-errs; err != nil {
			log.Print(err)
			failed = true
		}
	}
	if failed {
		os.Exit(1)
	}
	fmt.Println("ok")
}

func runEcho(args []string) {
	fs := flag.NewFlagSet("echo", flag.ExitOnError)
	listen := fs.Int("listen", 0, "port")
	protocol := fs.String("protocol", "smux", "smux or yamux")
	version := fs.Int("version", 1, "smux version")
	keepalive := fs.Duration("keepalive", 0, "keepalive interval (0: off)")
	fs.Parse(args)
	l, err := net.Listen("tcp", "127.0.0.1:"+strconv.Itoa(*listen))
	if err != nil {
		log.Fatal(err)
	}
	echo := func(s net.Conn) {
		io.Copy(s, s)
		s.Close()
	}
	for {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func(c net.Conn) {
			defer c.Close()
			if *protocol == "smux" {
				cfg := smux.DefaultConfig()
				cfg.Version = *version
				cfg.KeepAliveDisabled = *keepalive == 0
				if *keepalive > 0 {
					cfg.KeepAliveInterval = *keepalive
					cfg.KeepAliveTimeout = 5 * *keepalive
				}
				sess, err := smux.Server(c, cfg)
				if err != nil {
					return
				}
				for {
					st, err := sess.AcceptStream()
					if err != nil {
						log.Printf("smux session ended: %v", err)
						return
					}
					go echo(st)
				}
			}
			cfg := yamux.DefaultConfig()
			cfg.LogOutput = io.Discard
			cfg.EnableKeepAlive = *keepalive > 0
			if *keepalive > 0 {
				cfg.KeepAliveInterval = *keepalive
				cfg.ConnectionWriteTimeout = 5 * *keepalive
			}
			sess, err := yamux.Server(c, cfg)
			if err != nil {
				return
			}
			for {
				st, err := sess.Accept()
				if err != nil {
					log.Printf("yamux session ended: %v", err)
					return
				}
				go echo(st)
			}
		}(c)
	}
}

// ---- bench ----

func benchSink(s net.Conn) {
	defer s.Close()
	var h [8]byte
	if _, err := io.ReadFull(s, h[:]); err != nil {
		return
	}
	if _, err := io.CopyN(io.Discard, s, int64(binary.BigEndian.Uint64(h[:]))); err != nil {
		return
	}
	s.Write([]byte{1})
}

var benchChunk = make([]byte, 32768)

func benchSend(open opener, n int64) error {
	s, err := open()
	if err != nil {
		return err
	}
	defer s.Close()
	if _, err := s.Write(binary.BigEndian.AppendUint64(nil, uint64(n))); err != nil {
		return err
	}
	for left := n; left > 0; {
		k := int64(len(benchChunk))
		if k > left {
			k = left
		}
		if _, err := s.Write(benchChunk[:k]); err != nil {
			return err
		}
		left -= k
	}
	var ack [1]byte
	_, err = io.ReadFull(s, ack[:])
	return err
}

func runBench(args []string) {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	protocol := fs.String("protocol", "smux", "smux, yamux or h2mux")
	streams := fs.Int("streams", 1, "streams at once")
	total := fs.Int64("bytes", 256<<20, "bytes over all streams")
	opens := fs.Int("opens", 0, "one-byte streams to open (instead of a transfer)")
	workers := fs.Int("workers", 16, "openers at once")
	fs.Parse(args)
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	go func() {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		serveCarrier(c, bufio.NewReader(c), serverOpts{handle: benchSink})
	}()
	c, err := net.Dial("tcp", l.Addr().String())
	if err != nil {
		log.Fatal(err)
	}
	open, err := clientSession(c, *protocol, false)
	if err != nil {
		log.Fatal(err)
	}
	// One stream first, so that set-up is not timed.
	if err := benchSend(open, 1); err != nil {
		log.Fatal(err)
	}
	var wg sync.WaitGroup
	start := time.Now()
	if *opens > 0 {
		per := *opens / *workers
		for w := 0; w < *workers; w++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for i := 0; i < per; i++ {
					if err := benchSend(open, 1); err != nil {
						log.Fatal(err)
					}
				}
			}()
		}
		wg.Wait()
		fmt.Printf("opens/s %.0f\n", float64(per**workers)/time.Since(start).Seconds())
		return
	}
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := benchSend(open, *total/int64(*streams)); err != nil {
				log.Fatal(err)
			}
		}()
	}
	wg.Wait()
	fmt.Printf("MiB/s %.0f\n", float64(*total)/1048576/time.Since(start).Seconds())
}

func main() {
	log.SetFlags(0)
	if len(os.Args) < 2 {
		log.Fatal("usage: peer server|client|echo|bench ...")
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	case "echo":
		runEcho(os.Args[2:])
	case "bench":
		runBench(os.Args[2:])
	default:
		log.Fatal("usage: peer server|client|echo|bench ...")
	}
}
