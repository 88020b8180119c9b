#!/usr/bin/python3
# Usage: tcp_fault_server.py --port N --mode silent|garbage; on 127.0.0.1, accepts every
#        connection and either never answers (silent) or answers with bytes that are neither
#        HTTP, RTSP nor a picture (garbage), then prints "READY <port>".
"""A loopback server that misbehaves below any protocol, for the network camera tests."""
import argparse
import socket
import sys
import threading


def serve(connection, mode):
    with connection:
        if mode == "garbage":
            # Binary noise with blank lines in it, so that a reader of text headers meets the
            # end of what it takes for an answer, and more of it for a reader that waits.
            block = bytes((i * 37 + 11) % 256 for i in range(4096)) + b"\r\n\r\n"
            try:
                for _ in range(256):
                    connection.sendall(block)
            except OSError:
                return
        try:
            while connection.recv(4096):
                pass
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["silent", "garbage"], required=True)
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print("READY", listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, args.mode), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
