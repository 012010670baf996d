"""The WebSocket dialer and connection, seen by a raw-frame fake service: handshake bytes,
frame layout, control frames, close frames and faults. Driven through `zentavo run`."""
import base64
import re
import struct
import time

import pytest

from conftest import closed_port, run_zentavo
from ws_peers import OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, RawService, encode_frame

NIL = "00000000-0000-0000-0000-000000000000"
FINAL = '{"status":"completed","type":"stdout","output":"done\\n"}'
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def run_request(content):
    """The run request for one file a.cu holding ASCII content that needs no escapes."""
    return ('{"submissionId":"%s","action":"run","submission":{"id":"%s","files":[{"name":"a.cu",'
            '"content":"%s"}],"language":"cuda","action":"","accelerator":"GTX TITAN X",'
            '"mode":"functional","userId":"%s","public":false,"output":"","status":"",'
            '"metrics":{}},"stdin":""}\n' % (NIL, NIL, content, NIL)).encode()


def run_against(service_address, tmp_path, content="int main() {}", timeout=30, extra_env=None,
                input=None):
    source = tmp_path / "a.cu"
    source.write_text(content)
    env = {"ZENTAVO_SERVICE_URL": service_address}
    env.update(extra_env or {})
    return run_zentavo("run", str(source), extra_env=env, timeout=timeout, input=input)


def finish(conn):
    conn.send_text(FINAL)
    conn.wait_eof()


def check_no_script_errors(service):
    assert service.done.wait(10), "the service's script did not end"
    assert not service.errors, service.errors


def test_handshake_lines_and_bytes_behind_the_response(tmp_path):
    def script(conn):
        # The first frame rides in the same segment as the 101 response and must not be lost.
        conn.accept(trailing=encode_frame(OP_TEXT, '{"type":"stdout","output":"early "}'))
        conn.recv_message()
        finish(conn)

    with RawService(script) as service:
        # Proxy settings never apply to the WebSocket.
        result = run_against(service.address, tmp_path,
                             extra_env={"HTTP_PROXY": "http://127.0.0.1:9", "http_proxy": "http://127.0.0.1:9",
                                        "HTTPS_PROXY": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9"})
        check_no_script_errors(service)
        conn = service.conns[0]
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"early done\n"
    assert result.stderr == b""
    assert conn.request_line == "GET /api/v1/ws/submit HTTP/1.1"
    names = [name for name, _ in conn.headers]
    assert names == ["Host", "User-Agent", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                     "Upgrade", "X-Cli-Version", "X-User-Id"]
    values = dict(conn.headers)
    assert values["Host"] == service.address
    assert values["User-Agent"]
    assert values["Connection"] == "Upgrade"
    assert len(base64.b64decode(values["Sec-WebSocket-Key"], validate=True)) == 16
    assert values["Sec-WebSocket-Version"] == "13"
    assert values["Upgrade"] == "websocket"
    assert values["X-Cli-Version"] == "1.2.0"
    assert UUID4.match(values["X-User-Id"])
    assert conn.request.endswith(b"\r\n\r\n") and b"\r\n\r\n" not in conn.request[:-4]
    # After the final status the client drops TCP without a close frame.
    assert [f.opcode for f in conn.frames] == [OP_TEXT]


def test_each_run_has_a_fresh_key_and_user_id(tmp_path):
    def script(conn):
        conn.accept()
        conn.recv_message()
        finish(conn)

    with RawService(script) as service:
        for _ in range(2):
            assert run_against(service.address, tmp_path).returncode == 0
        a, b = (dict(c.headers) for c in service.conns)
    assert a["Sec-WebSocket-Key"] != b["Sec-WebSocket-Key"]
    assert a["X-User-Id"] != b["X-User-Id"]


def test_base_ending_in_slash_is_dialled_with_two_slashes(tmp_path):
    def script(conn):
        conn.accept()
        conn.recv_message()
        finish(conn)

    with RawService(script) as service:
        result = run_against(service.address + "/", tmp_path)
        conn = service.conns[0]
    assert result.returncode == 0, result.stderr
    assert conn.request_line == "GET //api/v1/ws/submit HTTP/1.1"
    assert dict(conn.headers)["Host"] == service.address


# Whole messages of 4096 bytes (one frame), 4097 bytes (4096 + 1) and a large one.
@pytest.mark.parametrize("message_size", [4096, 4097, 300_000])
def test_frames_of_the_run_request(tmp_path, message_size):
    content = "x" * (message_size - len(run_request("")))
    expected = run_request(content)
    assert len(expected) == message_size
    got = {}

    def script(conn):
        conn.accept()
        got["payload"], got["frames"] = conn.recv_message()
        finish(conn)

    with RawService(script) as service:
        result = run_against(service.address, tmp_path, content=content)
        check_no_script_errors(service)
    assert result.returncode == 0, result.stderr
    frames = got["frames"]
    assert got["payload"] == expected
    sizes = [len(f.payload) for f in frames]
    assert sizes == [4096] * (message_size // 4096) + ([message_size % 4096] if message_size % 4096 else [])
    assert [f.opcode for f in frames] == [OP_TEXT] + [OP_CONT] * (len(frames) - 1)
    assert [f.fin for f in frames] == [False] * (len(frames) - 1) + [True]
    assert all(f.masked and f.rsv == 0 for f in frames)
    assert all(f.length_form == (7 if len(f.payload) < 126 else 16) for f in frames)
    masks = [f.mask for f in frames]
    assert len(set(masks)) == len(masks), "every frame gets a fresh mask key"


def test_ping_is_answered_while_waiting_and_pong_ignored(tmp_path):
    def script(conn):
        conn.accept()
        conn.recv_message()
        conn.send_frame(OP_PONG, b"unasked")
        conn.send_frame(OP_PING, b"are you there")
        frame = conn.recv_frame()
        assert (frame.opcode, frame.payload, frame.masked) == (OP_PONG, b"are you there", True)
        conn.send_frame(OP_PING, b"")
        frame = conn.recv_frame()
        assert (frame.opcode, frame.payload) == (OP_PONG, b"")
        finish(conn)

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"done\n"


@pytest.mark.parametrize("payload, message", [
    (struct.pack("!H", 1000) + b"done", "websocket: close 1000 (normal): done"),
    (struct.pack("!H", 4000), "websocket: close 4000"),
    (struct.pack("!H", 1011) + b"oops", "websocket: close 1011 (internal server error): oops"),
    (b"", "websocket: close 1005 (no status)"),
])
def test_close_frame_ends_the_run(tmp_path, payload, message):
    answer = {}

    def script(conn):
        conn.accept()
        conn.recv_message()
        conn.send_frame(OP_CLOSE, payload)
        answer["frame"] = conn.recv_frame()
        # The service keeps TCP open: the client must not wait for it for long.
        answer["eof"] = conn.wait_eof(timeout=10)

    with RawService(script) as service:
        started = time.monotonic()
        result = run_against(service.address, tmp_path)
        elapsed = time.monotonic() - started
        check_no_script_errors(service)
    assert result.returncode == 3
    assert result.stdout == b""
    assert result.stderr == ("Connection closed: %s\n" % message).encode()
    frame = answer["frame"]
    assert frame.opcode == OP_CLOSE and frame.masked
    if payload:
        assert frame.payload == payload[:2], "the answer carries the code and no reason"
    assert answer["eof"]
    assert elapsed < 8, "the client waited too long for the service to drop TCP"


@pytest.mark.parametrize("cut", ["before_message", "inside_frame"])
def test_tcp_cut_without_close_frame(tmp_path, cut):
    def script(conn):
        conn.accept()
        conn.recv_message()
        if cut == "inside_frame":
            conn.send(encode_frame(OP_TEXT, '{"type":"stdout","output":"abc"}')[:10])

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
    assert result.returncode == 3
    assert result.stderr == b"Connection closed: websocket: close 1006 (abnormal closure): unexpected EOF\n"


BAD_HANDSHAKE = b"Connection error: WebSocket dial failed: websocket: bad handshake\n"


# The fixed line, then one that says what the service answered (its status, reason phrase and
# the first line of its body, escaped and cut), or which check a 101 answer failed.
@pytest.mark.parametrize("answer,note", [
    (dict(status=200), b"the service answered 200 Refused: refused"),
    (dict(status=401), b"the service answered 401 Refused: refused"),
    (dict(status=404), b"the service answered 404 Refused: refused"),
    (dict(accept="dGhlIHNhbXBsZSBub25jZQ=="),
     b"the service answered 101 Switching Protocols with a Sec-WebSocket-Accept that does not "
     b"match the request's key"),
    (dict(upgrade="h2c"), b'the service answered 101 Switching Protocols without "Upgrade: websocket"'),
    (dict(connection="keep-alive"),
     b'the service answered 101 Switching Protocols without "Connection: Upgrade"'),
], ids=["200", "401", "404", "accept", "upgrade", "connection"])
def test_refused_handshake(tmp_path, answer, note):
    def script(conn):
        conn.accept(**answer)
        conn.wait_eof()

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
        conns = service.conns
    assert (result.returncode, result.stdout, result.stderr) == (3, b"", BAD_HANDSHAKE + note + b"\n")
    assert not conns[0].frames, "nothing is sent after a refused handshake"


LONG = b"x" * 300


@pytest.mark.parametrize("head,body,note", [
    # A service that wants a newer client; nginx in front of one that refuses or is down.
    (b"426 Upgrade Required", b"your CLI is out of date\n",
     b"426 Upgrade Required: your CLI is out of date"),
    (b"403 Forbidden", b"<html>\r\n<head><title>403 Forbidden</title></head>\r\n</html>\r\n",
     b"403 Forbidden: <html>"),
    (b"502 Bad Gateway", b"\r\n  upstream unavailable \x1b[2J\r\nmore\r\n",
     b"502 Bad Gateway: upstream unavailable \\x1b[2J"),
    (b"502 Bad Gateway", b"", b"502 Bad Gateway"),
    (b"503 Service Unavailable", LONG + b"\n",
     b"503 Service Unavailable: " + b"x" * 200 + b" ... (100 more bytes not shown)"),
], ids=["426", "403-html", "502-escaped", "502-no-body", "503-long-line"])
def test_refused_handshake_says_what_the_service_answered(tmp_path, head, body, note):
    def script(conn):
        conn.send(b"HTTP/1.1 " + head + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        conn.wait_eof()

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
    assert (result.returncode, result.stdout, result.stderr) == (
        3, b"", BAD_HANDSHAKE + b"the service answered " + note + b"\n")


def test_refusal_whose_body_never_ends_is_reported_at_its_first_line(tmp_path):
    def script(conn):
        conn.send(b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 100000\r\n\r\nupgrade now\n")
        conn.wait_eof(timeout=20)

    with RawService(script) as service:
        started = time.monotonic()
        result = run_against(service.address, tmp_path)
        elapsed = time.monotonic() - started
    assert result.stderr == BAD_HANDSHAKE + b"the service answered 426 Upgrade Required: upgrade now\n"
    assert elapsed < 10, "the client waited for the rest of the body"


CHOSE = b"Connection error: WebSocket dial failed: websocket: the server chose "


# RFC 6455 4.1: the client offers no extension and no subprotocol, so an answer that selects
# one fails the dial, naming what was chosen (escaped: it is the service's text).
@pytest.mark.parametrize("header,message", [
    (b"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
     b"client_no_context_takeover",
     b'an extension the client did not offer: "permessage-deflate; server_no_context_takeover; '
     b'client_no_context_takeover"'),
    (b"Sec-WebSocket-Extensions: x-custom", b'an extension the client did not offer: "x-custom"'),
    (b"Sec-WebSocket-Protocol: chat", b'a subprotocol the client did not offer: "chat"'),
    # The HTTP reader refuses C0 controls in a value itself; a C1 control (CSI) comes through.
    (b"Sec-WebSocket-Protocol: a\xc2\x9b2Jb", b'a subprotocol the client did not offer: "a\\u009b2Jb"'),
], ids=["compression", "extension", "subprotocol", "escaped"])
def test_handshake_choosing_what_was_not_offered(tmp_path, header, message):
    check_refused_choice(tmp_path, header, CHOSE + message + b"\n")


# Compression selected without both no-context-takeover parameters is refused in its own words.
@pytest.mark.parametrize("header", [
    b"Sec-WebSocket-Extensions: permessage-deflate",
    b"Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover",
], ids=["bare", "one-parameter"])
def test_handshake_choosing_incomplete_compression(tmp_path, header):
    check_refused_choice(tmp_path, header, b"Connection error: WebSocket dial failed: "
                         b"websocket: invalid compression negotiation\n")


def check_refused_choice(tmp_path, header, stderr):
    def script(conn):
        conn.accept(extra=header + b"\r\n")
        conn.wait_eof()

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
        conns = service.conns
    assert (result.returncode, result.stdout, result.stderr) == (3, b"", stderr)
    assert not conns[0].frames, "nothing is sent after a refused handshake"


@pytest.mark.parametrize("answer", [
    dict(upgrade="WebSocket"),
    dict(connection="keep-alive, Upgrade"),
    dict(upgrade="WEBSOCKET", connection="upgrade"),
])
def test_accepted_handshake_variants(tmp_path, answer):
    def script(conn):
        conn.accept(**answer)
        conn.recv_message()
        finish(conn)

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
    assert result.returncode == 0, result.stderr


def test_handshake_answer_cut_off(tmp_path):
    def script(conn):
        conn.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
    assert result.returncode == 3
    assert result.stderr.startswith(b"Connection error: WebSocket dial failed: ")
    assert result.stderr != BAD_HANDSHAKE


def test_connection_refused(tmp_path):
    # Bound but not listening: the port stays ours and refuses connections.
    with closed_port() as port:
        address = "127.0.0.1:%d" % port
        result = run_against(address, tmp_path)
    assert result.returncode == 3
    assert result.stderr.startswith(b"Connection error: WebSocket dial failed: dial tcp %s: "
                                    % address.encode())


def test_unparsable_address(tmp_path):
    result = run_against("bad host", tmp_path)
    assert result.returncode == 2
    assert result.stderr.startswith(b'Connection error: invalid WebSocket URL: parse "ws://bad host/api/v1/ws/submit": ')


MASK = b"\x01\x02\x03\x04"

# Frames that break RFC 6455, each sent after the run request: the receive fails with a
# "websocket: " message and the client never hangs or crashes.
MALFORMED = {
    "reserved_bits": encode_frame(OP_TEXT, "{}", rsv=4),
    "unknown_opcode": encode_frame(3, "{}"),
    "unknown_control_opcode": encode_frame(0xB, ""),
    "masked_from_service": encode_frame(OP_TEXT, "{}", mask=MASK),
    "fragmented_ping": encode_frame(OP_PING, "x", fin=False),
    "oversized_ping": encode_frame(OP_PING, "x" * 126),
    "continuation_without_start": encode_frame(OP_CONT, "{}"),
    "text_inside_unfinished_message": encode_frame(OP_TEXT, "{", fin=False) + encode_frame(OP_TEXT, "}"),
    "close_code_999": encode_frame(OP_CLOSE, struct.pack("!H", 999)),
    "close_code_1004": encode_frame(OP_CLOSE, struct.pack("!H", 1004)),
    "close_code_1005_on_wire": encode_frame(OP_CLOSE, struct.pack("!H", 1005)),
    "close_code_5000": encode_frame(OP_CLOSE, struct.pack("!H", 5000)),
    "close_one_byte": encode_frame(OP_CLOSE, b"\x03"),
    "close_reason_not_utf8": encode_frame(OP_CLOSE, struct.pack("!H", 1000) + b"\xff\xfe"),
    "length_not_shortest": encode_frame(OP_TEXT, "{}", length_form=16),
    "huge_length": bytes([0x81, 127]) + struct.pack("!Q", 1 << 63),
}


@pytest.mark.parametrize("name", sorted(MALFORMED))
def test_malformed_frames(tmp_path, name):
    def script(conn):
        conn.accept()
        conn.recv_message()
        conn.send(MALFORMED[name])
        conn.wait_eof()

    with RawService(script) as service:
        result = run_against(service.address, tmp_path, timeout=20)
        check_no_script_errors(service)
        conn = service.conns[0]
    assert result.returncode == 3, result.stderr
    assert result.stderr.startswith(b"Connection closed: websocket: "), result.stderr
    assert result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1
    assert b"(abnormal closure)" not in result.stderr
    closes = [f for f in conn.frames if f.opcode == OP_CLOSE]
    assert len(closes) == 1 and closes[0].payload[:2] == struct.pack("!H", 1002), closes


def test_text_message_with_invalid_utf8_is_read(tmp_path):
    def script(conn):
        conn.accept()
        conn.recv_message()
        conn.send_frame(OP_TEXT, b'{"type":"stdout","output":"a\xc3\x28b"}')
        finish(conn)

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a\ufffd(bdone\n".encode()


def test_fragmented_message_with_ping_between_fragments(tmp_path):
    def script(conn):
        conn.accept()
        conn.recv_message()
        text = b'{"type":"stdout","output":"' + b"z" * 10000 + b'","status":"completed"}'
        conn.send_frame(OP_TEXT, text[:5000], fin=False)
        conn.send_frame(OP_PING, b"mid")
        conn.send_frame(OP_CONT, text[5000:9000], fin=False)
        conn.send_frame(OP_CONT, text[9000:])
        conn.wait_eof()

    with RawService(script) as service:
        result = run_against(service.address, tmp_path)
        check_no_script_errors(service)
        pongs = [f for f in service.conns[0].frames if f.opcode == OP_PONG]
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"z" * 10000
    assert [f.payload for f in pongs] == [b"mid"]
