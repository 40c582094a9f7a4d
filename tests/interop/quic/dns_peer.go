// The DNS over QUIC and DNS over HTTP/3 peer of the DNS interop tests,
// built offline from Debian's quic-go 0.29 and miekg/dns.
//
//	dns_peer CERT KEY PORTFILE
//
// listens on two UDP ports of 127.0.0.1 (DoQ with ALPN "doq", DoH3 at
// /dns-query) and writes "DOQPORT H3PORT" to PORTFILE. Every name gets an
// A record 192.0.2.1; "big.test." gets TXT records of 6000 bytes in all;
// after answering "bye.test." the DoQ server closes the connection with
// application code 0. A query whose ID is not 0 is answered FORMERR, and a
// DoQ query stream must end after the message (it is read to its end).
// New DoQ clients prove their address with a Retry unless they bring a
// token.
package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/miekg/dns"
)

func answer(q *dns.Msg) *dns.Msg {
	r := new(dns.Msg)
	r.SetReply(q)
	if q.Id != 0 {
		r.Rcode = dns.RcodeFormatError
		return r
	}
	if len(q.Question) != 1 {
		return r
	}
	name := q.Question[0].Name
	switch {
	case name == "big.test." && q.Question[0].Qtype == dns.TypeTXT:
		for i := 0; i < 24; i++ {
			r.Answer = append(r.Answer, &dns.TXT{
				Hdr: dns.RR_Header{Name: name, Rrtype: dns.TypeTXT, Class: dns.ClassINET, Ttl: 60},
				Txt: []string{strings.Repeat(fmt.Sprintf("%c", 'a'+i), 250)},
			})
		}
	case q.Question[0].Qtype == dns.TypeA:
		r.Answer = append(r.Answer, &dns.A{
			Hdr: dns.RR_Header{Name: name, Rrtype: dns.TypeA, Class: dns.ClassINET, Ttl: 60},
			A:   net.IPv4(192, 0, 2, 1),
		})
	}
	return r
}

func serveDoQ(conn quic.Connection) {
	for {
		s, err := conn.AcceptStream(conn.Context())
		if err != nil {
			return
		}
		go func(s quic.Stream) {
			defer s.Close()
			s.SetReadDeadline(time.Now().Add(5 * time.Second))
			b, err := io.ReadAll(s) // to the client's FIN
			if err != nil || len(b) < 2 || int(binary.BigEndian.Uint16(b)) != len(b)-2 {
				s.CancelRead(2)
				return
			}
			q := new(dns.Msg)
			if q.Unpack(b[2:]) != nil {
				return
			}
			out, _ := answer(q).Pack()
			w := make([]byte, 2, 2+len(out))
			binary.BigEndian.PutUint16(w, uint16(len(out)))
			s.Write(append(w, out...))
			if q.Question[0].Name == "bye.test." {
				s.Close()
				time.Sleep(50 * time.Millisecond)
				conn.CloseWithError(0, "")
			}
		}(s)
	}
}

func doh(w http.ResponseWriter, r *http.Request) {
	b, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
	q := new(dns.Msg)
	if err != nil || q.Unpack(b) != nil || r.Header.Get("Accept") != "application/dns-message" {
		http.Error(w, "bad query", http.StatusBadRequest)
		return
	}
	out, _ := answer(q).Pack()
	w.Header().Set("Content-Type", "application/dns-message")
	w.Write(out)
}

func main() {
	if len(os.Args) != 4 {
		log.Fatal("usage: dns_peer CERT KEY PORTFILE")
	}
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		log.Fatal(err)
	}
	doqTLS := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"doq"}}
	cfg := &quic.Config{
		MaxIdleTimeout: 30 * time.Second,
		RequireAddressValidation: func(net.Addr) bool { return true },
	}
	ln, err := quic.ListenAddr("127.0.0.1:0", doqTLS, cfg)
	if err != nil {
		log.Fatal(err)
	}
	h3pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/dns-query", doh)
	h3 := &http3.Server{
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{cert}},
		QuicConfig: &quic.Config{MaxIdleTimeout: 30 * time.Second},
		Handler:    mux,
	}
	go h3.Serve(h3pc)
	ports := fmt.Sprintf("%d %d", ln.Addr().(*net.UDPAddr).Port, h3pc.LocalAddr().(*net.UDPAddr).Port)
	if err := os.WriteFile(os.Args[3]+".tmp", []byte(ports), 0o600); err != nil {
		log.Fatal(err)
	}
	os.Rename(os.Args[3]+".tmp", os.Args[3])
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go serveDoQ(conn)
	}
}
