#!/usr/bin/env python3
"""An XML-RPC proxy in front of a ROS master, for the node's tests: it forwards every call, except
that it can misbehave on registrations.

    master_proxy.py MASTER_URI MODE -p PORT

MODE: "forward" (only forwards); "drop-registrations" (answers registerPublisher with success and
forwards nothing, as a master lost between the check and the registration would look to the
client library); "stop-at:TOPIC:AFTER" (stops itself with SIGSTOP when TOPIC's publisher
registers, as a hung master: the connection is taken and never answered; first it waits until
the node has been told that it publishes AFTER, so that only TOPIC's step meets the stop);
"hold-confirm:TOPIC:FILE" (once TOPIC's publisher has registered, holds the answer to the next
getSystemState, its confirmation, until FILE exists, at most 9 s); "slow-once:METHOD:SECONDS"
(holds the answer to the first call of METHOD for SECONDS, as a master slow to answer right
after its start); "refuse-again" (refuses a registerPublisher of a topic the same node registered
through it before, as a master that turns a registration down)."""
import os
import signal
import socketserver
import sys
import threading
import time
import xmlrpc.client
import xmlrpc.server


class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True


request = threading.local()


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    def do_POST(self):
        request.confirms = False
        super().do_POST()
        # Only once the node has its answer: a stop before it would catch its step too.
        if request.confirms:
            self.wfile.flush()
            self.server.confirmed.set()


class Proxy:
    def __init__(self, master, mode, confirmed):
        self.master = master
        self.mode = mode.split(":")
        self.confirmed = confirmed

    def _dispatch(self, method, params):
        if self.mode[0] == "slow-once" and method == self.mode[1] and not getattr(self, "held", False):
            self.held = True
            time.sleep(float(self.mode[2]))
        if self.mode[0] == "hold-confirm":
            return self._hold_confirm(method, params)
        if method == "registerPublisher":
            if self.mode[0] == "refuse-again":
                seen = self.__dict__.setdefault("registered", set())
                if (params[0], params[1]) in seen:
                    return [-1, "registration of [%s] refused" % params[1], 0]
                seen.add((params[0], params[1]))
            if self.mode[0] == "drop-registrations":
                return [1, "Registered [%s] as publisher of [%s]" % (params[0], params[1]), []]
            if self.mode[0] == "stop-at" and self.mode[1] == params[1]:
                self.confirmed.wait(30)
                os.kill(os.getpid(), signal.SIGSTOP)
        answer = getattr(xmlrpc.client.ServerProxy(self.master), method)(*params)
        if method == "getSystemState" and self.mode[0] == "stop-at":
            for topic, nodes in answer[2][0]:
                if topic == self.mode[2] and params[0] in nodes:
                    request.confirms = True
        return answer

    def _hold_confirm(self, method, params):
        answer = getattr(xmlrpc.client.ServerProxy(self.master), method)(*params)
        if method == "registerPublisher" and params[1] == self.mode[1]:
            self.registered = True
        elif method == "getSystemState" and getattr(self, "registered", False):
            self.registered = False
            end = time.monotonic() + 9
            while not os.path.exists(self.mode[2]) and time.monotonic() < end:
                time.sleep(0.05)
        return answer


def main():
    master, mode, flag, port = sys.argv[1:5]
    assert flag == "-p"
    server = Server(("127.0.0.1", int(port)), requestHandler=Handler, logRequests=False,
                    allow_none=True)
    server.confirmed = threading.Event()
    server.register_instance(Proxy(master, mode, server.confirmed))
    server.serve_forever()


if __name__ == "__main__":
    main()
