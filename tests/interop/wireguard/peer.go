// A userspace WireGuard peer on the Go WireGuard library, for the interop
// tests: a TUN interface of its own, configured by the configuration text
// in a file, and a UDP bind that can change the wire the way
// two variants do:
//
//   -reserved 1,2,3  writes these bytes into bytes 1 to 3 of every message
//                    it sends and requires and clears them in every message
//                    it receives (others are dropped);
//   -awg S1,S2,S3,S4,H1,H2,H3,H4  speaks AmneziaWG: a random prefix of S_t
//                    bytes and the header word H_t for message type t, mac1
//                    computed over the changed message; datagrams that are
//                    none of the four (junk, signature packets) are dropped.
//
//   peer -iface NAME -config FILE [-reserved ...] [-awg ...]
package main

import (
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"log"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync/atomic"
	"syscall"

	"golang.org/x/crypto/blake2s"
	"golang.org/x/crypto/curve25519"
	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/device"
	"golang.zx2c4.com/wireguard/tun"
)

var sizes = [5]int{0, 148, 92, 64, 32}
var macAt = [5]int{0, 116, 60, 0, 0}

type bind struct {
	conn.Bind
	reserved []byte
	awg      bool
	s        [5]int
	h        [5]uint32
	ownMac1  []byte // HASH("mac1----" || own public key)
	peerMac1 []byte // HASH("mac1----" || peer public key)
	dropped  int64
}

func mac1(key, msg []byte) []byte {
	m, _ := blake2s.New128(key)
	m.Write(msg)
	return m.Sum(nil)
}

func (b *bind) Open(port uint16) ([]conn.ReceiveFunc, uint16, error) {
	fns, p, err := b.Bind.Open(port)
	if err != nil {
		return nil, 0, err
	}
	out := make([]conn.ReceiveFunc, len(fns))
	for i, fn := range fns {
		fn := fn
		out[i] = func(buf []byte) (int, conn.Endpoint, error) {
			for {
				n, ep, err := fn(buf)
				if err != nil {
					return n, ep, err
				}
				if m, ok := b.in(buf[:n]); ok {
					return m, ep, nil
				}
				atomic.AddInt64(&b.dropped, 1)
			}
		}
	}
	return out, p, nil
}

// in turns a received datagram into the library's form in place.
func (b *bind) in(d []byte) (int, bool) {
	if b.reserved != nil {
		if len(d) < 4 || string(d[1:4]) != string(b.reserved) {
			return 0, false
		}
		d[1], d[2], d[3] = 0, 0, 0
		return len(d), true
	}
	if !b.awg {
		return len(d), true
	}
	for t := 1; t <= 4; t++ {
		off := b.s[t]
		if (t < 4 && len(d) != off+sizes[t]) || len(d) < off+sizes[t] {
			continue
		}
		if binary.LittleEndian.Uint32(d[off:]) != b.h[t] {
			continue
		}
		n := copy(d, d[off:])
		if at := macAt[t]; at != 0 {
			if string(mac1(b.ownMac1, d[:at])) != string(d[at:at+16]) {
				return 0, false
			}
			binary.LittleEndian.PutUint32(d, uint32(t))
			copy(d[at:], mac1(b.ownMac1, d[:at]))
		} else {
			binary.LittleEndian.PutUint32(d, uint32(t))
		}
		return n, true
	}
	return 0, false
}

func (b *bind) Send(d []byte, ep conn.Endpoint) error {
	if b.reserved != nil && len(d) >= 4 {
		c := append([]byte(nil), d...)
		copy(c[1:4], b.reserved)
		return b.Bind.Send(c, ep)
	}
	if !b.awg || len(d) < 4 || d[0] < 1 || d[0] > 4 {
		return b.Bind.Send(d, ep)
	}
	t := int(d[0])
	out := make([]byte, b.s[t]+len(d))
	rand.Read(out[:b.s[t]])
	m := out[b.s[t]:]
	copy(m, d)
	binary.LittleEndian.PutUint32(m, b.h[t])
	if at := macAt[t]; at != 0 {
		copy(m[at:], mac1(b.peerMac1, m[:at]))
		for i := at + 16; i < at+32; i++ {
			m[i] = 0
		}
	}
	return b.Bind.Send(out, ep)
}

func mac1Key(pub []byte) []byte {
	h, _ := blake2s.New256(nil)
	h.Write([]byte("mac1----"))
	h.Write(pub)
	return h.Sum(nil)
}

func main() {
	iface := flag.String("iface", "", "TUN interface name")
	reserved := flag.String("reserved", "", "three reserved bytes, comma separated")
	awg := flag.String("awg", "", "S1,S2,S3,S4,H1,H2,H3,H4")
	file := flag.String("config", "", "configuration text")
	flag.Parse()
	config, err := os.ReadFile(*file)
	if err != nil {
		log.Fatal(err)
	}
	b := &bind{Bind: conn.NewDefaultBind()}
	if *reserved != "" {
		for _, v := range strings.Split(*reserved, ",") {
			n, _ := strconv.Atoi(v)
			b.reserved = append(b.reserved, byte(n))
		}
	}
	if *awg != "" {
		b.awg = true
		v := strings.Split(*awg, ",")
		for t := 1; t <= 4; t++ {
			s, _ := strconv.Atoi(v[t-1])
			h, _ := strconv.ParseUint(v[t+3], 10, 32)
			b.s[t], b.h[t] = s, uint32(h)
		}
		var priv, pub [32]byte
		for _, line := range strings.Split(string(config), "\n") {
			if strings.HasPrefix(line, "private_key=") {
				raw, _ := hex.DecodeString(strings.TrimPrefix(line, "private_key="))
				copy(priv[:], raw)
				curve25519.ScalarBaseMult(&pub, &priv)
				b.ownMac1 = mac1Key(pub[:])
			}
			if strings.HasPrefix(line, "public_key=") {
				raw, _ := hex.DecodeString(strings.TrimPrefix(line, "public_key="))
				b.peerMac1 = mac1Key(raw)
			}
		}
	}
	t, err := tun.CreateTUN(*iface, 1420)
	if err != nil {
		log.Fatal(err)
	}
	dev := device.NewDevice(t, b, device.NewLogger(device.LogLevelError, "peer: "))
	if err := dev.IpcSet(string(config)); err != nil {
		log.Fatal(err)
	}
	if err := dev.Up(); err != nil {
		log.Fatal(err)
	}
	fmt.Println("up")
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	<-sig
	dev.Close()
}
