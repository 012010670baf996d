"""The plain HTTP side: who may talk to the service at all, and the settings endpoints."""
import http
import json
import re
import urllib.parse

from submission import ACCELERATORS, MODES

SUBMIT_PATH = "/api/v1/ws/submit"
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def parse_version(text):
    """"1.2.0", "v1.2.0" or "1.2.0-dev" -> (1, 2, 0); None when it is not such a text."""
    match = re.match(r"v?(\d+)\.(\d+)\.(\d+)", text.strip()) if text else None
    return tuple(int(part) for part in match.groups()) if match else None


def text_response(status, body):
    return status, [("Content-Type", "text/plain; charset=utf-8")], body.encode()


def json_response(value):
    body = json.dumps(value).encode()
    return http.HTTPStatus.OK, [("Content-Type", "application/json")], body


def is_loopback_origin(origin):
    try:
        parts = urllib.parse.urlsplit(origin)
        _ = parts.port  # a port that is not a number raises ValueError
    except ValueError:
        return False
    return (parts.scheme in ("http", "https")
            and parts.hostname in ("127.0.0.1", "localhost", "::1")
            and parts.username is None and parts.path in ("", "/")
            and not parts.query and not parts.fragment)


def refusal(headers, port):
    """Why a request must be refused, or None. A web page the user visits can make the
    browser send requests here (directly, or through a name that resolves to 127.0.0.1):
    those carry a foreign Origin, or a Host that is not this service's loopback address."""
    hosts = headers.get_all("Host")
    allowed = {f"{name}:{port}" for name in LOOPBACK_NAMES}
    if port == 80:
        allowed.update(LOOPBACK_NAMES)
    if len(hosts) != 1 or hosts[0].strip().lower() not in allowed:
        shown = json.dumps(hosts[0]) if len(hosts) == 1 else f"{len(hosts)} Host headers"
        return f"Host {shown} is not this service's address 127.0.0.1:{port}"
    for origin in headers.get_all("Origin"):
        if not is_loopback_origin(origin):
            return (f"Origin {json.dumps(origin)} is not a loopback origin; "
                    "requests from web pages are not served")
    return None


def unknown_mode(mode):
    return text_response(http.HTTPStatus.NOT_FOUND, f"unknown mode {json.dumps(mode)}\n")


def route(cfg, path, headers):
    """Answers a plain HTTP request, or returns None to let the WebSocket handshake go on."""
    path = path.split("?", 1)[0]
    why = refusal(headers, cfg.port)
    if why is not None:
        return text_response(http.HTTPStatus.FORBIDDEN, f"refused: {why}\n")
    if cfg.min_cli_version is not None:
        sent = headers.get("X-Cli-Version")
        version = parse_version(sent)
        if version is None or version < cfg.min_cli_version:
            oldest = ".".join(map(str, cfg.min_cli_version))
            return text_response(http.HTTPStatus.UPGRADE_REQUIRED,
                                 f"client version {sent or '(none)'} is no longer served; "
                                 f"version {oldest} or newer is required\n")
    if path == SUBMIT_PATH:
        return None
    match = re.fullmatch(r"/api/v1/settings/([^/]+)/accelerators", path)
    if match:
        if match.group(1) not in MODES:
            return unknown_mode(match.group(1))
        return json_response({"accelerators": list(ACCELERATORS)})
    match = re.fullmatch(r"/api/v1/settings/cuda/([^/]+)/version", path)
    if match:
        if match.group(1) not in MODES:
            return unknown_mode(match.group(1))
        if cfg.cuda_version is None:
            return text_response(http.HTTPStatus.SERVICE_UNAVAILABLE,
                                 f"no CUDA toolkit: {cfg.cuda_version_problem}\n")
        return json_response({"version": cfg.cuda_version})
    return text_response(http.HTTPStatus.NOT_FOUND, f"no such endpoint: {path}\n")
