// A plain net/http server that answers POST /wakeup the way the dispatcher
// answers an event that needs no slot: read the body, decode it as JSON,
// answer 200. The intake benchmark compares ostik against it.
package main

import (
	"encoding/json"
	"io"
	"net/http"
	"os"
)

func main() {
	http.HandleFunc("/wakeup", func(w http.ResponseWriter, r *http.Request) {
		body, err := io.ReadAll(io.LimitReader(r.Body, 64*1024))
		var event map[string]any
		if err != nil || json.Unmarshal(body, &event) != nil {
			http.Error(w, "invalid JSON", http.StatusBadRequest)
			return
		}
		w.WriteHeader(http.StatusOK)
	})
	if err := http.ListenAndServe(os.Args[1], nil); err != nil {
		os.Exit(1)
	}
}
