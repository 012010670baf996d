"""Ending a test peer's accept loop."""

import socket
import threading


def close_listener(sock, thread, timeout=5):
    """Stops the accept loop in `thread` for good, then closes its socket. Closed first, the
    socket's number can go to the next test's listener while the loop is about to call
    accept() with it, and that loop then serves the next test's client with this test's
    script."""
    try:
        sock.shutdown(socket.SHUT_RDWR)  # wakes an accept() that is waiting
    except OSError:
        pass
    if thread is not threading.current_thread():
        thread.join(timeout)
    sock.close()
