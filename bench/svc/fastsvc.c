/* fastsvc: a fast local WebSocket service for the benchmarks. It serves one connection at a
 * time on 127.0.0.1 and logs one line per connection, with its own CPU time, so the harness
 * can show the service is not what limits a client.
 *
 *   fastsvc --scenario stream|big|submit|stdin|interactive [--port N] [--port-file F] [--log F]
 *           [--save F] [--messages N] [--lines N]
 *   fastsvc --dump-output F [--messages N]    write the stream scenario's expected stdout
 *   fastsvc --dump-big F                      write the big scenario's expected stdout
 *
 * stream: reads the run request, sends N stdout responses as pre-encoded frames in big
 *         writes, then a final status.
 * big:    reads the run request, sends one stdout response of 40 MiB (the stream's lines, so
 *         every line feed and quote is an escape) in one frame, then a final status.
 * submit: counts the run request's payload bytes, checks every frame (masked, <= 4096 bytes,
 *         text then continuation opcodes), answers a final status. --save keeps the unmasked
 *         request bytes.
 * stdin:  reads the run request, sends a submission ID with status "running", then reads N
 *         stdin requests and checks that each carries the next line number; --save keeps them.
 * interactive: three rounds of a prompt "qK? " (no line feed) and the answer "aK" on stdin,
 *         then "bye\n" with the final status. A client that holds output back until more
 *         arrives, or input until it ends, stalls here: the answer is typed only after the
 *         prompt shows.
 */
#include "wscommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#define SUB_ID "9f1c2b7e-4a3d-4e8b-b2c6-7d5e0a1f3c48"
#define FINAL_JSON "{\"status\":\"completed\"}"
#define MAX_CLIENT_FRAME 4096

static const char *scenario;
static long n_messages = 200000, n_lines = 100000;
static const char *save_path, *log_path;
static unsigned char *stream_buf;
static size_t stream_len;

/* 64 bytes of remote output for message i: tabs, quotes, a backslash, <>& and UTF-8. */
static void stream_output(long i, unsigned char out[64]) {
  char tmp[128];
  int n = snprintf(tmp, sizeof tmp, "%07ld\t\"q\" \\ <a&b> caf\xc3\xa9 ", i);
  memcpy(out, tmp, (size_t)n);
  for (int k = n; k < 63; k++) out[k] = (unsigned char)('a' + (i + k) % 26);
  out[63] = '\n';
}

static size_t frame_header(unsigned char *h, int opcode, size_t len) {
  h[0] = (unsigned char)(0x80 | opcode);
  if (len < 126) {
    h[1] = (unsigned char)len;
    return 2;
  }
  if (len < 65536) {
    h[1] = 126;
    h[2] = (unsigned char)(len >> 8);
    h[3] = (unsigned char)len;
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; i++) h[2 + i] = (unsigned char)(len >> (56 - 8 * i));
  return 10;
}

static void build_stream(void) {
  static const char pre[] =
      "{\"submissionId\":\"" SUB_ID "\",\"status\":\"running\",\"type\":\"stdout\",\"output\":\"";
  size_t cap = (size_t)n_messages * (sizeof pre + 64 * 6 + 16);
  stream_buf = malloc(cap);
  if (!stream_buf) die("malloc");
  unsigned char payload[sizeof pre + 64 * 6 + 4];
  for (long i = 0; i < n_messages; i++) {
    unsigned char raw[64];
    stream_output(i, raw);
    size_t p = sizeof pre - 1;
    memcpy(payload, pre, p);
    p += esc_json(raw, 64, payload + p);
    payload[p++] = '"';
    payload[p++] = '}';
    stream_len += frame_header(stream_buf + stream_len, 1, p);
    memcpy(stream_buf + stream_len, payload, p);
    stream_len += p;
  }
}

#define BIG_LINES (40l * 1024 * 1024 / 64)

/* One frame holding one response whose output is BIG_LINES of the stream's lines. */
static void build_big(void) {
  static const char pre[] = "{\"submissionId\":\"" SUB_ID "\",\"status\":\"running\",\"type\":\"stdout\",\"output\":\"";
  size_t cap = 16 + sizeof pre + (size_t)BIG_LINES * 64 * 6 + 4;
  stream_buf = malloc(cap);
  if (!stream_buf) die("malloc");
  unsigned char *payload = stream_buf + 10;
  size_t p = sizeof pre - 1;
  memcpy(payload, pre, p);
  for (long i = 0; i < BIG_LINES; i++) {
    unsigned char raw[64];
    stream_output(i, raw);
    p += esc_json(raw, 64, payload + p);
  }
  payload[p++] = '"';
  payload[p++] = '}';
  unsigned char h[10];
  size_t hl = frame_header(h, 1, p);
  memcpy(stream_buf + 10 - hl, h, hl);
  stream_len = hl + p;
  if (hl != 10) memmove(stream_buf, stream_buf + 10 - hl, stream_len);
}

static int send_text(int fd, const char *json) {
  unsigned char h[10];
  size_t n = strlen(json), hl = frame_header(h, 1, n);
  return write_all(fd, h, hl) < 0 || write_all(fd, json, n) < 0 ? -1 : 0;
}

static const char *handshake(int fd, Reader *r) {
  static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  size_t scanned = 0;
  char *end = NULL;
  for (;;) {
    if (reader_need(r, scanned + 1) < 0) return "handshake: connection ended";
    end = memmem(r->buf + r->start, r->end - r->start, "\r\n\r\n", 4);
    if (end) break;
    scanned = r->end - r->start;
    if (scanned > 16000) return "handshake: request too long";
  }
  char *req = (char *)r->buf + r->start;
  size_t hlen = (size_t)(end - req) + 4;
  char head[16384];
  memcpy(head, req, hlen);
  head[hlen] = 0;
  r->start += hlen;
  if (strncmp(head, "GET /api/v1/ws/submit HTTP/1.1\r\n", 32) != 0) return "handshake: wrong request line";
  char key[128] = {0};
  for (char *line = strstr(head, "\r\n") + 2; *line && line[0] != '\r'; line = strstr(line, "\r\n") + 2) {
    if (strncasecmp(line, "Sec-WebSocket-Key:", 18) == 0) {
      char *v = line + 18;
      while (*v == ' ') v++;
      size_t l = strcspn(v, "\r");
      if (l >= 64) return "handshake: bad key";
      memcpy(key, v, l);
    }
  }
  if (!key[0]) return "handshake: no key";
  char cat[192];
  snprintf(cat, sizeof cat, "%s%s", key, guid);
  unsigned char md[20];
  unsigned int mdlen = 0;
  EVP_Digest(cat, strlen(cat), md, &mdlen, EVP_sha1(), NULL);
  unsigned char acc[64];
  EVP_EncodeBlock(acc, md, 20);
  char resp[256];
  int n = snprintf(resp, sizeof resp,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n\r\n",
                   acc);
  return write_all(fd, resp, (size_t)n) < 0 ? "handshake: write failed" : NULL;
}

typedef struct {
  long frames, short_frames, messages, late_messages;
  long long bytes;
  FILE *save;
} Stats;

/* Reads one whole client text message, checking its frames. With keep, the unmasked payload
 * is gathered into *msg (grown as needed). Returns NULL or a failure text. */
static const char *read_message(Reader *r, Stats *st, int keep, unsigned char **msg, size_t *msg_len,
                                size_t *msg_cap, unsigned char *last_byte) {
  int first = 1;
  *msg_len = 0;
  for (;;) {
    Frame f;
    int rc = read_frame(r, &f);
    if (rc == -1) return "connection ended inside a message";
    if (rc == -2) return "frame larger than the read buffer";
    if (f.opcode == 8) return "close frame inside a message";
    if (f.opcode == 9 || f.opcode == 10) continue;
    if (!f.masked) return "unmasked client frame";
    if (f.rsv) return "reserved bits set";
    if (f.len > MAX_CLIENT_FRAME) return "frame payload over 4096 bytes";
    if (first && f.opcode != 1) return "message does not start with a text frame";
    if (!first && f.opcode != 0) return "expected a continuation frame";
    first = 0;
    st->frames++;
    st->bytes += (long long)f.len;
    if (!f.fin && f.len != MAX_CLIENT_FRAME) st->short_frames++;
    if (keep || st->save) {
      unmask(f.payload, f.len, f.key);
      if (st->save) fwrite(f.payload, 1, f.len, st->save);
      if (keep) {
        if (*msg_len + f.len > *msg_cap) {
          *msg_cap = (*msg_len + f.len) * 2;
          *msg = realloc(*msg, *msg_cap);
          if (!*msg) die("realloc");
        }
        memcpy(*msg + *msg_len, f.payload, f.len);
        *msg_len += f.len;
      }
      if (f.len) *last_byte = f.payload[f.len - 1];
    } else if (f.len) {
      *last_byte = f.payload[f.len - 1] ^ f.key[(f.len - 1) & 3];
    }
    if (f.fin) {
      st->messages++;
      return NULL;
    }
  }
}

/* After the final status: read until the client goes; answer a close frame in kind. Data
 * frames that still arrive are counted: a client must not send more than it was given. */
static void drain(int fd, Reader *r, Stats *st) {
  for (;;) {
    Frame f;
    if (read_frame(r, &f) != 0) return;
    if (f.opcode < 8 && f.fin) st->late_messages++;
    if (f.opcode == 8) {
      unsigned char reply[4] = {0x88, 2, 0x03, 0xE8};
      if (f.len >= 2) {
        unmask(f.payload, f.len, f.key);
        reply[2] = f.payload[0];
        reply[3] = f.payload[1];
      } else {
        reply[1] = 0;
      }
      write_all(fd, reply, reply[1] ? 4 : 2);
      return;
    }
  }
}

static const char *serve(int fd, Reader *r, Stats *st) {
  const char *err = handshake(fd, r);
  if (err) return err;
  unsigned char *msg = NULL, last = 0;
  size_t msg_len = 0, msg_cap = 0;
  if (strcmp(scenario, "stdin") == 0 || strcmp(scenario, "interactive") == 0) {
    FILE *save = st->save;
    st->save = NULL; /* only the stdin requests are kept */
    err = read_message(r, st, 0, &msg, &msg_len, &msg_cap, &last);
    st->save = save;
  } else {
    err = read_message(r, st, 0, &msg, &msg_len, &msg_cap, &last);
  }
  if (err) return err;
  if (last != '\n') return "run request does not end with a line feed";

  if (strcmp(scenario, "stream") == 0 || strcmp(scenario, "big") == 0) {
    for (size_t off = 0; off < stream_len;) {
      size_t n = stream_len - off < (1u << 20) ? stream_len - off : (1u << 20);
      if (write_all(fd, stream_buf + off, n) < 0) return "write failed";
      off += n;
    }
  } else if (strcmp(scenario, "stdin") == 0) {
    if (send_text(fd, "{\"submissionId\":\"" SUB_ID "\",\"status\":\"running\"}") < 0) return "write failed";
    static const char prefix[] = "{\"submissionId\":\"" SUB_ID "\",\"action\":\"stdin\",";
    st->messages = 0;
    for (long i = 0; i < n_lines; i++) {
      err = read_message(r, st, 1, &msg, &msg_len, &msg_cap, &last);
      if (err) return err;
      if (msg_len < sizeof prefix || memcmp(msg, prefix, sizeof prefix - 1) != 0)
        return "stdin request with a wrong head";
      static const char key[] = ",\"stdin\":\"";
      unsigned char *p = NULL;
      for (size_t k = msg_len; k-- > sizeof prefix;)
        if (msg[k] == ',' && k + sizeof key - 1 + 6 <= msg_len && memcmp(msg + k, key, sizeof key - 1) == 0) {
          p = msg + k + sizeof key - 1;
          break;
        }
      char want[16];
      snprintf(want, sizeof want, "%06ld", i % 1000000);
      if (!p || memcmp(p, want, 6) != 0) return "stdin line out of order or missing";
      if (last != '\n') return "stdin request does not end with a line feed";
    }
  }
  const char *final_json = FINAL_JSON;
  if (strcmp(scenario, "interactive") == 0) {
    st->messages = 0;
    for (int k = 0; k < 3; k++) {
      char prompt[160], want[32];
      snprintf(prompt, sizeof prompt,
               "{\"submissionId\":\"" SUB_ID "\",\"status\":\"running\",\"type\":\"stdout\",\"output\":\"q%d? \"}", k);
      if (send_text(fd, prompt) < 0) return "write failed";
      err = read_message(r, st, 1, &msg, &msg_len, &msg_cap, &last);
      if (err) return err;
      int wl = snprintf(want, sizeof want, ",\"stdin\":\"a%d\"}\n", k);
      if (msg_len < (size_t)wl || memcmp(msg + msg_len - wl, want, (size_t)wl) != 0) return "wrong answer to a prompt";
    }
    final_json = "{\"status\":\"completed\",\"type\":\"stdout\",\"output\":\"bye\\n\"}";
  }
  if (send_text(fd, final_json) < 0) return "write failed";
  free(msg);
  drain(fd, r, st);
  return NULL;
}

static double cpu_ms(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  int port = 0;
  const char *port_file = NULL, *dump = NULL;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!v) {
      fprintf(stderr, "fastsvc: %s needs a value\n", a);
      return 2;
    }
    if (!strcmp(a, "--scenario")) scenario = v;
    else if (!strcmp(a, "--port")) port = atoi(v);
    else if (!strcmp(a, "--port-file")) port_file = v;
    else if (!strcmp(a, "--log")) log_path = v;
    else if (!strcmp(a, "--save")) save_path = v;
    else if (!strcmp(a, "--messages")) n_messages = atol(v);
    else if (!strcmp(a, "--lines")) n_lines = atol(v);
    else if (!strcmp(a, "--dump-output")) dump = v;
    else if (!strcmp(a, "--dump-big")) dump = v, n_messages = BIG_LINES;
    else {
      fprintf(stderr, "fastsvc: unknown option %s\n", a);
      return 2;
    }
    i++;
  }
  esc_init();
  if (dump) {
    FILE *f = fopen(dump, "wb");
    if (!f) die(dump);
    for (long i = 0; i < n_messages; i++) {
      unsigned char raw[64];
      stream_output(i, raw);
      fwrite(raw, 1, 64, f);
    }
    return fclose(f) == 0 ? 0 : 1;
  }
  if (!scenario || (strcmp(scenario, "stream") && strcmp(scenario, "big") && strcmp(scenario, "submit") &&
                    strcmp(scenario, "stdin") && strcmp(scenario, "interactive"))) {
    fprintf(stderr, "fastsvc: --scenario stream|big|submit|stdin|interactive required\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!strcmp(scenario, "stream")) build_stream();
  if (!strcmp(scenario, "big")) build_big();

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(ls, 16) < 0) die("listen");
  socklen_t sl = sizeof sa;
  getsockname(ls, (struct sockaddr *)&sa, &sl);
  FILE *log = log_path ? fopen(log_path, "a") : stderr;
  if (!log) die(log_path);
  if (port_file) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", port_file);
    FILE *pf = fopen(tmp, "w");
    if (!pf) die(tmp);
    fprintf(pf, "%d\n", ntohs(sa.sin_port));
    fclose(pf);
    rename(tmp, port_file); /* appears whole, once the service is ready */
  } else {
    printf("%d\n", ntohs(sa.sin_port));
    fflush(stdout);
  }

  Reader r;
  reader_init(&r, -1, 1 << 20);
  for (long conn = 1;; conn++) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR) continue;
      die("accept");
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    double c0 = cpu_ms(), w0 = now_ms();
    r.fd = fd;
    r.start = r.end = 0;
    Stats st = {0};
    if (save_path) {
      st.save = fopen(save_path, "wb");
      if (!st.save) die(save_path);
    }
    const char *err = serve(fd, &r, &st);
    close(fd);
    if (st.save) fclose(st.save);
    fprintf(log, "conn=%ld ok=%d scenario=%s messages=%ld bytes=%lld frames=%ld short_frames=%ld late_messages=%ld cpu_ms=%.2f wall_ms=%.2f err=%s\n",
            conn, err == NULL, scenario, st.messages, st.bytes, st.frames, st.short_frames, st.late_messages, cpu_ms() - c0,
            now_ms() - w0, err ? err : "-");
    fflush(log);
  }
}
