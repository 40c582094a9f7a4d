// The quic-go peer of the QUIC interop tests, built offline from Debian's
// quic-go 0.29.
//
//	peer server CERT KEY PORTFILE   listens on 127.0.0.1, writes its port
//	peer client HOST:PORT CAFILE    runs the checks against a server
//	peer get HOST:PORT CAFILE BYTES a download for bench/quic.sh
//
// The server echoes each bidirectional stream (a stream whose first byte is
// 'E' gets the hex exporter "EXPORTER-interop" instead) and every datagram.
// A stream whose first byte is 'D' asks for the number of bytes in the next
// eight (big-endian). The client runs the exchanges and prints
// "OK <exporter hex>"; get prints the rate in MiB/s. With
// QUIC_BENCH_SOCKBUF set (bench/quic.sh), the UDP socket of server and get
// gets that many bytes of receive and send buffer, as every pair there.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const alpn = "interop"

func config() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second}
}

// A UDP socket on 127.0.0.1 with the bench's buffer sizes, if it sets them.
func udp() (*net.UDPConn, error) {
	c, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return nil, err
	}
	if n, err := strconv.Atoi(os.Getenv("QUIC_BENCH_SOCKBUF")); err == nil && n > 0 {
		c.SetReadBuffer(n)
		c.SetWriteBuffer(n)
	}
	return c, nil
}

func exporter(c quic.Connection) string {
	st := c.ConnectionState().TLS
	k, err := st.ExportKeyingMaterial("EXPORTER-interop", nil, 32)
	if err != nil {
		return "error"
	}
	return hex.EncodeToString(k)
}

func serveStream(c quic.Connection, s quic.Stream) {
	defer s.Close()
	first := make([]byte, 1)
	if _, err := io.ReadFull(s, first); err != nil {
		return
	}
	if first[0] == 'E' {
		s.Write([]byte(exporter(c)))
		return
	}
	if first[0] == 'D' {
		var n [8]byte
		if _, err := io.ReadFull(s, n[:]); err != nil {
			return
		}
		left := binary.BigEndian.Uint64(n[:])
		chunk := make([]byte, 256*1024)
		for left > 0 {
			k := uint64(len(chunk))
			if left < k {
				k = left
			}
			if _, err := s.Write(chunk[:k]); err != nil {
				return
			}
			left -= k
		}
		return
	}
	s.Write(first)
	io.Copy(s, s)
}

func serve(c quic.Connection) {
	go func() {
		for {
			m, err := c.ReceiveMessage()
			if err != nil {
				return
			}
			c.SendMessage(m)
		}
	}()
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go serveStream(c, s)
	}
}

func server(certFile, keyFile, portFile string) error {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return err
	}
	tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	pc, err := udp()
	if err != nil {
		return err
	}
	l, err := quic.Listen(pc, tc, config())
	if err != nil {
		return err
	}
	port := l.Addr().String()
	if err := os.WriteFile(portFile+".tmp", []byte(port), 0o644); err != nil {
		return err
	}
	os.Rename(portFile+".tmp", portFile)
	for {
		c, err := l.Accept(context.Background())
		if err != nil {
			return err
		}
		go serve(c)
	}
}

func pattern(n int, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7) + seed + byte(i>>10)
	}
	return b
}

func client(addr, caFile string) error {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return err
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	tc := &tls.Config{RootCAs: roots, ServerName: "localhost", NextProtos: []string{alpn}}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tc, config())
	if err != nil {
		return err
	}
	defer c.CloseWithError(0, "done")
	// A stream both ways: what goes up comes back.
	s, err := c.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	data := pattern(3<<20, 1)
	go func() {
		s.Write(data)
		s.Close()
	}()
	got, err := io.ReadAll(s)
	if err != nil {
		return fmt.Errorf("stream: %v", err)
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("stream echo: %d bytes of %d", len(got), len(data))
	}
	// Datagrams: one that fits comes back.
	d := pattern(1000, 3)
	if err := c.SendMessage(d); err != nil {
		return fmt.Errorf("datagram: %v", err)
	}
	m, err := c.ReceiveMessage()
	if err != nil || !bytes.Equal(m, d) {
		return fmt.Errorf("datagram echo: %v", err)
	}
	// The exporter agrees.
	e, err := c.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	e.Write([]byte("E"))
	e.Close()
	theirs, err := io.ReadAll(e)
	if err != nil {
		return fmt.Errorf("exporter stream: %v", err)
	}
	mine := exporter(c)
	if string(theirs) != mine {
		return fmt.Errorf("exporter: server %q, client %q", theirs, mine)
	}
	fmt.Printf("OK %s\n", mine)
	return nil
}

func get(addr, caFile string, size uint64) error {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return err
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	tc := &tls.Config{RootCAs: roots, ServerName: "localhost", NextProtos: []string{alpn}}
	pc, err := udp()
	if err != nil {
		return err
	}
	raddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return err
	}
	c, err := quic.Dial(pc, raddr, addr, tc, config())
	if err != nil {
		return err
	}
	defer c.CloseWithError(0, "")
	s, err := c.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	start := time.Now()
	req := make([]byte, 9)
	req[0] = 'D'
	binary.BigEndian.PutUint64(req[1:], size)
	s.Write(req)
	n, err := io.Copy(io.Discard, s)
	if err != nil {
		return err
	}
	fmt.Printf("%.1f MiB/s %d bytes\n", float64(n)/(1<<20)/time.Since(start).Seconds(), n)
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 5 && os.Args[1] == "server":
		err = server(os.Args[2], os.Args[3], os.Args[4])
	case len(os.Args) == 4 && os.Args[1] == "client":
		err = client(os.Args[2], os.Args[3])
	case len(os.Args) == 5 && os.Args[1] == "get":
		var n uint64
		fmt.Sscan(os.Args[4], &n)
		err = get(os.Args[2], os.Args[3], n)
	default:
		err = fmt.Errorf("usage: peer server CERT KEY PORTFILE | peer client HOST:PORT CAFILE | peer get HOST:PORT CAFILE BYTES")
	}
	if err != nil {
		fmt.Printf("FAIL %v\n", err)
		os.Exit(1)
	}
}
