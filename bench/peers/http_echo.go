// Go HTTP echo for the benchmark, with net/http: the same two lines and headers as the echo
// program, and every connection closes after its response.  Usage: go_http_echo PORT
package main

import (
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
)

func echo(w http.ResponseWriter, r *http.Request) {
	// The target as sent, split at its last '?', as the echo program does.
	target := r.RequestURI
	path, data := target, ""
	if mark := strings.LastIndexByte(target, '?'); mark >= 0 {
		path, data = target[:mark], target[mark+1:]
	}
	if r.Method == http.MethodPost {
		body, err := io.ReadAll(r.Body)
		if err != nil {
			return
		}
		data = string(body)
	}
	text := "Your Path: " + path + "\r\nYour Data: " + data + "\r\n"
	h := w.Header()
	// Set as a map entry, the names keep the echo program's spelling.
	h["Server"] = []string{"go-http-echo"}
	h["Content-type"] = []string{"text/html; charset=UTF-8"}
	h["Content-Length"] = []string{strconv.Itoa(len(text))}
	h["Content-Security-Policy"] = []string{"sandbox"}
	h["X-Content-Type-Options"] = []string{"nosniff"}
	w.WriteHeader(http.StatusOK)
	io.WriteString(w, text)
}

func main() {
	if len(os.Args) != 2 {
		log.Fatal("usage: go_http_echo PORT")
	}
	l, err := net.Listen("tcp", "127.0.0.1:"+os.Args[1])
	if err != nil {
		log.Fatal(err)
	}
	s := &http.Server{Handler: http.HandlerFunc(echo)}
	// One request per connection: the response closes it.
	s.SetKeepAlivesEnabled(false)
	log.Fatal(s.Serve(l))
}
