# SPDX-License-Identifier: Apache-2.0
"""An upstream written on Python's grpcio, a peer of the agent's gRPC clients that the tree did not
write itself: tessel3.Transfer and tessel3.RozavErovor with small, predictable replies, and a
raw-bytes method interop.Cases/Do that does what its request asks (sleep, abort, large replies,
compression, trailing metadata, echo).

    /usr/bin/python3 py_upstream.py --pb-dir DIR [--host 127.0.0.1] [--port 0] [server options]

DIR holds tessel3_pb2.py (protoc --python_out). Once it serves, the server prints one line
"PORT <n>" on standard output. It runs until SIGTERM or SIGINT, or until its standard input ends,
so a test process that dies takes its server with it; either way it stops with a short grace and
exits 0. tests/support/py_upstream.h starts it for C++ tests.

interop.Cases/Do takes a JSON object and runs the keys it has in this order:
  "sleep_s": S                 sleep S seconds, less when the call ends first (deadline, cancel)
  "abort": [CODE, MESSAGE]     end the call with that status code number and message
  "reply_bytes": N             reply N bytes b"x"
  "compress": true             gzip the reply
  "trailing_metadata_bytes": N send a trailing metadata entry "x-pad" of N "a"s
  "echo": true                 reply the request's own bytes
With no reply key the reply is b"ok". A request that is not a JSON object is answered with its
length in decimal ASCII digits.
"""
import argparse
import json
import os
import signal
import sys
import threading
from concurrent import futures

import grpc

# What the server waits for calls still running when it is told to stop.
STOP_GRACE_S = 1.0
# A reply latency every Transfer reply carries, so a client can tell the field was read.
LATENCY = 7

# Time left beyond this (some 30 years) means the call has no deadline.
NO_DEADLINE_S = 1e9

STATUS_BY_NUMBER = {code.value[0]: code for code in grpc.StatusCode}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (or ::1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    parser.add_argument("--pb-dir", required=True, help="directory holding tessel3_pb2.py")
    parser.add_argument("--keepalive-ms", type=int, help="grpc.keepalive_time_ms")
    parser.add_argument("--keepalive-timeout-ms", type=int, help="grpc.keepalive_timeout_ms")
    parser.add_argument("--max-age-ms", type=int, help="grpc.max_connection_age_ms")
    parser.add_argument("--max-age-grace-ms", type=int, help="grpc.max_connection_age_grace_ms")
    parser.add_argument("--max-recv", type=int, help="grpc.max_receive_message_length (bytes)")
    parser.add_argument("--max-idle-ms", type=int, help="grpc.max_connection_idle_ms")
    return parser.parse_args(argv)


def server_options(args):
    """The channel arguments of the server from the command line (only those given)."""
    options = []
    if args.keepalive_ms is not None:
        # Pings on an idle connection too, as often as asked.
        options += [("grpc.keepalive_time_ms", args.keepalive_ms),
                    ("grpc.keepalive_permit_without_calls", 1),
                    ("grpc.http2.max_pings_without_data", 0),
                    ("grpc.http2.min_ping_interval_without_data_ms", 10)]
    for name, value in (("grpc.keepalive_timeout_ms", args.keepalive_timeout_ms),
                        ("grpc.max_connection_age_ms", args.max_age_ms),
                        ("grpc.max_connection_age_grace_ms", args.max_age_grace_ms),
                        ("grpc.max_receive_message_length", args.max_recv),
                        ("grpc.max_connection_idle_ms", args.max_idle_ms)):
        if value is not None:
            options.append((name, value))
    return options


def user_agent(context):
    for key, value in context.invocation_metadata():
        if key == "user-agent":
            return value
    return None


def remaining_s(context):
    """Seconds left before the call's deadline, None when it has none (grpcio then reports
    an infinite one as some 10**19 seconds)."""
    remaining = context.time_remaining()
    return remaining if remaining is not None and remaining < NO_DEADLINE_S else None


def seen(request, context):
    """What a Transfer reply's message says of the request and its call, as JSON text."""
    return json.dumps({"records": len(request.MetricValues), "token": request.Token,
                       "ip": request.Ip, "remaining_s": remaining_s(context),
                       "user_agent": user_agent(context), "bytes": request.ByteSize()},
                      sort_keys=True)


def transfer_reply(response_type):
    def handle(request, context):
        if request.Token == "deny":
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid token")
        return response_type(Total=len(request.MetricValues), Invalid=0, Latency=LATENCY,
                             Message=seen(request, context), SessionId=request.SessionId)
    return handle


def sleep_unless_ended(context, seconds):
    """Sleeps `seconds`, returning as soon as the call ends (its deadline passes, the client
    cancels or goes away)."""
    ended = threading.Event()
    if not context.add_callback(ended.set) or not context.is_active():
        return
    ended.wait(seconds)


def do_case(request, context):
    """interop.Cases/Do: see the module's description."""
    try:
        command = json.loads(request)
    except ValueError:
        command = None
    if not isinstance(command, dict):
        return str(len(request)).encode()
    if "sleep_s" in command:
        sleep_unless_ended(context, float(command["sleep_s"]))
    if "abort" in command:
        code, message = command["abort"]
        context.abort(STATUS_BY_NUMBER[code], message)
    reply = b"ok"
    if "reply_bytes" in command:
        reply = b"x" * int(command["reply_bytes"])
    if command.get("compress"):
        context.set_compression(grpc.Compression.Gzip)
    if "trailing_metadata_bytes" in command:
        context.set_trailing_metadata((("x-pad", "a" * int(command["trailing_metadata_bytes"])),))
    if command.get("echo"):
        reply = request
    return reply


def unary(handler, request_type, response_type):
    return grpc.unary_unary_rpc_method_handler(
        handler, request_deserializer=request_type.FromString,
        response_serializer=response_type.SerializeToString)


def handlers(pb):
    transfer = grpc.method_handlers_generic_handler("tessel3.Transfer", {
        "Update": unary(transfer_reply(pb.TransferResponse), pb.TransferRequest,
                        pb.TransferResponse),
        "StringUpdate": unary(transfer_reply(pb.TransferStringResponse),
                              pb.TransferStringRequest, pb.TransferStringResponse),
    })
    rozav = grpc.method_handlers_generic_handler("tessel3.RozavErovor", {
        "HeartbeatAlive": unary(
            lambda r, c: pb.HeartbeatAliveResponse(Ip=r.Ip, Count=r.Count, TimeStamp=r.TimeStamp),
            pb.HeartbeatAliveRequest, pb.HeartbeatAliveResponse),
        "ReportVersion": unary(lambda r, c: pb.ReportVersionResponse(SessionId=r.SessionId),
                               pb.ReportVersionRequest, pb.ReportVersionResponse),
        "MonitorItems": unary(lambda r, c: pb.MonitorItemsResponse(SessionId=r.SessionId),
                              pb.MonitorItemsRequest, pb.MonitorItemsResponse),
        "KernelLogConf": unary(lambda r, c: pb.KernelLogConfResponse(SessionId=r.SessionId),
                               pb.KernelLogConfRequest, pb.KernelLogConfResponse),
    })
    cases = grpc.method_handlers_generic_handler("interop.Cases", {
        "Do": grpc.unary_unary_rpc_method_handler(do_case),
    })
    return (transfer, rozav, cases)


def watch_stdin():
    """Sends the process SIGTERM when standard input ends (the process that started the server
    is gone)."""
    def run():
        while os.read(sys.stdin.fileno(), 4096):
            pass
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=run, name="stdin", daemon=True).start()


def main(argv):
    args = parse_args(argv)
    sys.path.insert(0, args.pb_dir)
    import tessel3_pb2  # pylint: disable=import-outside-toplevel

    # Blocked before any thread starts, so every thread (gRPC's too) leaves them pending for the
    # main thread's sigwait: a Python handler runs only when the signal reaches the main thread.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=handlers(tessel3_pb2),
                         options=server_options(args))
    host = "[%s]" % args.host if ":" in args.host else args.host
    try:
        port = server.add_insecure_port("%s:%d" % (host, args.port))
    except RuntimeError:
        port = 0
    if port == 0:
        sys.stderr.write("py_upstream: cannot listen on %s:%d\n" % (host, args.port))
        return 1
    server.start()
    watch_stdin()
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    signal.sigwait(stop_signals)
    server.stop(STOP_GRACE_S).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
