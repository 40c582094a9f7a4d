// A TLS front for the sudoku HTTP tunnel of the end-to-end test, as a CDN
// or reverse proxy would stand before a sudoku listener: it takes HTTPS
// (HTTP/2 or, with -h1, HTTP/1.1 only) and passes every request on to the
// listener over plain HTTP/1.1, bodies streamed both ways and every piece
// of an answer flushed at once. The client's connections stay open between
// requests (keep-alive). With -drop, connections idle for 300 ms are
// closed (HTTP/1.1 without a word, HTTP/2 with a GOAWAY), so pooled
// connections vanish under the client.
//
//	sudoku_front -listen 127.0.0.1:PORT -upstream 127.0.0.1:PORT -cert c.pem -key k.pem [-h1] [-drop]
//
// It prints "new" for every connection, "closed" for every one that ends,
// the protocol of its first request ("proto HTTP/2.0") and every answer
// other than 200.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"sync/atomic"
	"time"
)

var hopByHop = map[string]bool{
	"Connection": true, "Keep-Alive": true, "Proxy-Connection": true,
	"Transfer-Encoding": true, "Upgrade": true, "Te": true, "Trailer": true,
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	upstream := flag.String("upstream", "", "the sudoku listener, host:port")
	cert := flag.String("cert", "", "certificate PEM")
	key := flag.String("key", "", "key PEM")
	h1 := flag.Bool("h1", false, "HTTP/1.1 only")
	drop := flag.Bool("drop", false, "close every third connection that falls idle")
	flag.Parse()

	tr := &http.Transport{DisableCompression: true, DisableKeepAlives: true}
	var first int32
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if atomic.CompareAndSwapInt32(&first, 0, 1) {
			fmt.Println("proto", r.Proto)
		}
		var body io.Reader = r.Body
		if r.ContentLength == 0 {
			body = nil
		}
		out, err := http.NewRequest(r.Method, "http://"+*upstream+r.URL.RequestURI(), body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		out.ContentLength = r.ContentLength
		for k, vs := range r.Header {
			if !hopByHop[k] {
				out.Header[k] = vs
			}
		}
		out.Host = r.Host
		resp, err := tr.RoundTrip(out)
		if err != nil {
			fmt.Println("upstream failed:", r.Method, r.URL.Path, err)
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		if resp.StatusCode != http.StatusOK {
			fmt.Println("status", resp.StatusCode, r.Method, r.URL.Path)
		}
		defer resp.Body.Close()
		for k, vs := range resp.Header {
			if !hopByHop[k] {
				w.Header()[k] = vs
			}
		}
		w.WriteHeader(resp.StatusCode)
		f := w.(http.Flusher)
		f.Flush()
		buf := make([]byte, 32768)
		for {
			n, err := resp.Body.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					return
				}
				f.Flush()
			}
			if err != nil {
				return
			}
		}
	})

	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	srv := &http.Server{Handler: handler, ErrorLog: log.New(io.Discard, "", 0)}
	srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h2", "http/1.1"}}
	if *h1 {
		srv.TLSConfig.NextProtos = []string{"http/1.1"}
		srv.TLSNextProto = map[string]func(*http.Server, *tls.Conn, http.Handler){}
	}
	if *drop {
		srv.IdleTimeout = 300 * time.Millisecond
	}
	srv.ConnState = func(c net.Conn, s http.ConnState) {
		switch s {
		case http.StateNew:
			fmt.Println("new")
		case http.StateClosed:
			fmt.Println("closed")
		}
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.Fatal(srv.ServeTLS(ln, "", ""))
}
