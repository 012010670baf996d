/* rawclient: the reference clients of the benchmarks, written with nothing but syscalls.
 *
 *   rawclient stream-limit PORT REQFILE   handshake, send REQFILE, drain bytes to the final frame
 *   rawclient stream-floor PORT REQFILE   parse frames, one write(1) per message's output
 *   rawclient submit-limit PORT FILE...   map the files, then encode the run request straight
 *                                         into 4096-byte masked frames, pushed in big writes
 *   rawclient stdin-floor PORT REQFILE    after the submission ID, one write per stdin frame
 *
 * REQFILE holds a ready run request (payload bytes, final line feed included).
 */
#include "wscommon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#define FRAME 4096
/* 0x81 is a final text frame and 0x16 its length, the 22 bytes of the JSON. stream_limit compares
   these bytes exactly, so the service's final status must match them to the byte. */
#define FINAL_FRAME "\x81\x16{\"status\":\"completed\"}"

static uint64_t rng;

/* One xorshift step; the low 32 bits become the mask key. The state must not be zero, because zero
   would only ever yield zero. */
static uint32_t next_key(void) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return (uint32_t)rng;
}

/* Writes a masked frame (header + payload) to out; returns its length. */
static size_t put_frame(unsigned char *out, int fin, int opcode, const unsigned char *p, size_t n) {
  /* n must stay below 65536, as the 8-byte length form is not written; callers pass at most FRAME.
     For n = 4096 the header is 4 bytes (length bytes 0xFE 0x10 0x00) and the key 4, so 4104 is
     returned. */
  size_t hl = 2;
  out[0] = (unsigned char)((fin ? 0x80 : 0) | opcode);
  if (n < 126) {
    out[1] = (unsigned char)(0x80 | n);
  } else {
    out[1] = 0x80 | 126;
    out[2] = (unsigned char)(n >> 8);
    out[3] = (unsigned char)n;
    hl = 4;
  }
  uint32_t k = next_key();
  memcpy(out + hl, &k, 4);
  mask_copy(out + hl + 4, p, n, out + hl);
  return hl + 4 + n;
}

/* Connects over loopback and does the WebSocket upgrade. On return the reader stands just past the
   response's blank line, and bytes that came with it stay buffered for the next read. */
static int dial(int port, Reader *r) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) die("connect");
  int one = 1;
  /* Without this, small frames could wait in the kernel for earlier ones to be acknowledged. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char nonce[16];
  if (getrandom(nonce, 16, 0) != 16) die("getrandom");
  memcpy(&rng, nonce, 8);
  /* The low bit is set so the mask generator cannot start at zero. */
  rng |= 1;
  unsigned char key[32];
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  /* Base64 of the 16 bytes: five groups of three, then one single byte at i = 15 that ends in
     "==", 24 characters in all. */
  for (int i = 0, o = 0; i < 16; i += 3) {
    uint32_t v = (uint32_t)nonce[i] << 16 | (i + 1 < 16 ? nonce[i + 1] << 8 : 0) | (i + 2 < 16 ? nonce[i + 2] : 0);
    key[o++] = (unsigned char)b64[v >> 18 & 63];
    key[o++] = (unsigned char)b64[v >> 12 & 63];
    key[o++] = i + 1 < 16 ? (unsigned char)b64[v >> 6 & 63] : '=';
    key[o++] = i + 2 < 16 ? (unsigned char)b64[v & 63] : '=';
    key[o] = 0;
  }
  char req[512];
  int n = snprintf(req, sizeof req,
                   "GET /api/v1/ws/submit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n",
                   port, key);
  if (write_all(fd, req, (size_t)n) < 0) die("handshake write");
  reader_init(r, fd, 1 << 20);
  /* have is what the last search covered, so each round asks for at least one byte more. The
     search restarts from the beginning, which finds a blank line split between two reads. */
  for (size_t have = 0;;) {
    if (reader_need(r, have + 1) < 0) die("handshake read");
    unsigned char *end = memmem(r->buf + r->start, r->end - r->start, "\r\n\r\n", 4);
    if (end) {
      if (memcmp(r->buf + r->start, "HTTP/1.1 101", 12) != 0) {
        /* No system call failed here, so an old errno must not be reported as the cause. */
        errno = 0;
        die("handshake refused");
      }
      r->start = (size_t)(end + 4 - r->buf);
      return fd;
    }
    have = r->end - r->start;
  }
}

/* Reads as many bytes as fstat reports and gives up if the file ends sooner. The extra byte keeps
   the allocation above zero for an empty file; the caller frees the result. */
static unsigned char *read_file(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) die(path);
  struct stat st;
  fstat(fd, &st);
  unsigned char *p = malloc((size_t)st.st_size + 1);
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, p + got, (size_t)st.st_size - got);
    if (n <= 0) die(path);
    got += (size_t)n;
  }
  close(fd);
  *len = got;
  return p;
}

/* Sends a whole payload as one text message in frames of at most 4096 bytes. */
static void send_message(int fd, const unsigned char *p, size_t n) {
  static unsigned char out[FRAME + 16];
  int op = 1;
  /* The body runs once even for n = 0, so an empty payload still sends a final frame. 10000 bytes
     go out as a text frame of 4096, a continuation of 4096 and a final continuation of 1808. */
  do {
    size_t k = n > FRAME ? FRAME : n;
    size_t l = put_frame(out, k == n, op, p, k);
    if (write_all(fd, out, l) < 0) die("send");
    p += k;
    n -= k;
    op = 0;
  } while (n > 0);
}

/* Reads one data message into *msg; returns 0, or -1 when the connection ends. */
static int recv_message(Reader *r, unsigned char **msg, size_t *len, size_t *cap) {
  *len = 0;
  /* Joins the fragments in the caller's buffer, which is reused and may move as it grows; pointers
     taken with member() hold only until the next call. */
  for (;;) {
    Frame f;
    if (read_frame(r, &f) != 0) return -1;
    /* Control frames may come between fragments and carry no message data. A close frame is passed
       over too; the end then shows as a failed read_frame. */
    if (f.opcode >= 8) continue;
    if (*len + f.len > *cap) {
      *cap = (*len + f.len) * 2 + 4096;
      *msg = realloc(*msg, *cap);
    }
    memcpy(*msg + *len, f.payload, f.len);
    *len += f.len;
    if (f.fin) return 0;
  }
}

/* Value of a top-level string member in a flat response, as a pointer to its raw text. */
static const unsigned char *member(const unsigned char *m, size_t n, const char *key, size_t *vlen) {
  /* A byte search, not a parser: key must include its quotes, the colon and the value's opening
     quote. Quotes inside a JSON string carry a backslash, so such a key cannot match within the
     output text. */
  size_t kl = strlen(key);
  const unsigned char *p = memmem(m, n, key, kl);
  if (!p) return NULL;
  p += kl;
  /* Steps over a backslash and the byte after it together, so an escaped quote does not end the
     value: a\"b followed by a quote gives a length of 4. */
  const unsigned char *e = p;
  while (e < m + n && *e != '"') e += *e == '\\' ? 2 : 1;
  *vlen = (size_t)(e - p);
  return p;
}

/* A missing or empty status and "running" mean more is to come; any other status ends the run, not
   just "completed". */
static int is_final(const unsigned char *m, size_t n) {
  size_t l;
  const unsigned char *s = member(m, n, "\"status\":\"", &l);
  return s && l && !(l == 7 && memcmp(s, "running", 7) == 0);
}

/* Writes 1 to 4 bytes and moves the caller's pointer past them; U+00E9 becomes C3 A9. unescape()
   replaces lone surrogates before calling. */
static void put_utf8(unsigned char **o, uint32_t c) {
  unsigned char *p = *o;
  if (c < 0x80) *p++ = (unsigned char)c;
  else if (c < 0x800) *p++ = (unsigned char)(0xC0 | c >> 6), *p++ = (unsigned char)(0x80 | (c & 63));
  else if (c < 0x10000)
    *p++ = (unsigned char)(0xE0 | c >> 12), *p++ = (unsigned char)(0x80 | (c >> 6 & 63)), *p++ = (unsigned char)(0x80 | (c & 63));
  else
    *p++ = (unsigned char)(0xF0 | c >> 18), *p++ = (unsigned char)(0x80 | (c >> 12 & 63)),
    *p++ = (unsigned char)(0x80 | (c >> 6 & 63)), *p++ = (unsigned char)(0x80 | (c & 63));
  *o = p;
}

/* Expects four hex digits and does not check them. Setting bit 32 folds upper case to lower, so
   'E' and 'e' both give 14. */
static uint32_t hex4(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    unsigned c = p[i];
    v = v << 4 | (c <= '9' ? c - '0' : (c | 32) - 'a' + 10);
  }
  return v;
}

static size_t unescape(const unsigned char *s, size_t n, unsigned char *out) {
  unsigned char *o = out;
  for (size_t i = 0; i < n;) {
    const unsigned char *bs = memchr(s + i, '\\', n - i);
    size_t run = bs ? (size_t)(bs - (s + i)) : n - i;
    memcpy(o, s + i, run);
    o += run;
    i += run;
    if (i >= n) break;
    unsigned char c = s[i + 1];
    i += 2;
    switch (c) {
      case 'n': *o++ = '\n'; break;
      case 't': *o++ = '\t'; break;
      case 'r': *o++ = '\r'; break;
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'u': {
        uint32_t u = hex4(s + i);
        i += 4;
        if (u >= 0xD800 && u < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
          uint32_t lo = hex4(s + i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        /* A surrogate without its partner has no UTF-8 form and becomes U+FFFD. The escape after
           it was not consumed and is decoded by itself. */
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        put_utf8(&o, u);
        break;
      }
      /* Quote, backslash and slash stand for themselves. */
      default: *o++ = c;
    }
  }
  return (size_t)(o - out);
}

/* Dials the service and sends the request held in reqfile. */
static int start_run(int port, const char *reqfile, Reader *r) {
  size_t rl;
  unsigned char *req = read_file(reqfile, &rl);
  int fd = dial(port, r);
  send_message(fd, req, rl);
  free(req);
  return fd;
}

/* Looks only at the last bytes received and parses no frames, so the time is almost all that of
   receiving. */
static int stream_limit(int port, const char *reqfile) {
  Reader r;
  int fd = start_run(port, reqfile, &r);
  static const char fin[] = FINAL_FRAME;
  size_t fl = sizeof fin - 1;
  unsigned char tail[64];
  /* The handshake may have read beyond its own response; those bytes count as the start of the
     stream. */
  size_t tl = r.end - r.start < sizeof tail ? r.end - r.start : sizeof tail;
  memcpy(tail, r.buf + r.end - tl, tl);
  while (!(tl >= fl && memcmp(tail + tl - fl, fin, fl) == 0)) {
    ssize_t n = read(fd, r.buf, r.cap);
    if (n <= 0) die("stream ended before the final status");
    /* Such a read holds every byte the comparison needs, so the older tail can go. */
    if ((size_t)n >= fl) {
      memcpy(tail, r.buf + n - fl, fl);
      tl = fl;
    } else {
      /* A short read is joined to the old tail, so a final frame split between reads is still
         found. n is below 24 here, which leaves room for at least 41 older bytes. */
      size_t keep = tl + (size_t)n > sizeof tail ? sizeof tail - (size_t)n : tl;
      memmove(tail, tail + tl - keep, keep);
      memcpy(tail + keep, r.buf, (size_t)n);
      tl = keep + (size_t)n;
    }
  }
  close(fd);
  return 0;
}

static int stream_floor(int port, const char *reqfile) {
  Reader r;
  int fd = start_run(port, reqfile, &r);
  unsigned char *msg = NULL, *out = NULL;
  size_t len, cap = 0, ocap = 0;
  for (;;) {
    if (recv_message(&r, &msg, &len, &cap) < 0) die("connection ended before the final status");
    size_t tl, ol;
    const unsigned char *t = member(msg, len, "\"type\":\"", &tl);
    const unsigned char *o = member(msg, len, "\"output\":\"", &ol);
    if (t && o && tl == 6 && memcmp(t, "stdout", 6) == 0) {
      /* ol bytes would do, since unescaping does not lengthen text; doubling saves later
         reallocations. */
      if (ol > ocap) out = realloc(out, ocap = ol * 2);
      write_all(1, out, unescape(o, ol, out));
    }
    /* Tested after the write, because the response with the final status may carry output as well. */
    if (is_final(msg, len)) break;
  }
  close(fd);
  return 0;
}

static int submit_limit(int port, int nfiles, char **paths) {
  size_t *lens = malloc(sizeof(size_t) * (size_t)nfiles);
  for (int i = 0; i < nfiles; i++) {
    struct stat st;
    if (stat(paths[i], &st) < 0) die(paths[i]);
    lens[i] = (size_t)st.st_size;
  }
  /* Every file is in memory before anything is sent, as the client must have it; MAP_POPULATE
   * brings it in without a copy. */
  unsigned char **data = malloc(sizeof(unsigned char *) * (size_t)nfiles);
  for (int i = 0; i < nfiles; i++) {
    data[i] = (unsigned char *)"";
    /* mmap fails for a length of zero, so an empty file is not mapped. */
    if (lens[i] == 0) continue;
    int fd = open(paths[i], O_RDONLY);
    if (fd < 0) die(paths[i]);
    void *m = mmap(NULL, lens[i], PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m == MAP_FAILED) die(paths[i]);
    data[i] = m;
    /* The mapping stays valid after its descriptor is closed. */
    close(fd);
  }
  Reader r;
  int fd = dial(port, &r);

  /* Escaped text gathers in stage; full frames are cut from it into out, written in big writes. */
  enum { STAGE = 1 << 20, CHUNK = 64 << 10, OUT = 1 << 20 };
  /* A chunk is added only while stage holds less than STAGE bytes, and escaping makes it at most
     six times longer; the last 16384 bytes are for names and literals. out is emptied on reaching
     OUT, so it needs room for one frame more. */
  unsigned char *stage = malloc(STAGE + CHUNK * 6 + 16384), *out = malloc(OUT + FRAME + 16);
  size_t sl = 0, outl = 0;
  int op = 1;
/* Cuts frames only while more than FRAME bytes are left, so 1 to 4096 bytes remain for the frame
   that carries the final bit: 8192 staged bytes send one frame and keep 4096. The rest moves to
   the front of stage. */
#define FLUSH_FULL()                                                    \
  do {                                                                  \
    size_t pos = 0;                                                     \
    while (sl - pos > FRAME) {                                          \
      outl += put_frame(out + outl, 0, op, stage + pos, FRAME);         \
      op = 0;                                                           \
      pos += FRAME;                                                     \
      if (outl >= OUT) {                                                \
        if (write_all(fd, out, outl) < 0) die("send");                  \
        outl = 0;                                                       \
      }                                                                 \
    }                                                                   \
    memmove(stage, stage + pos, sl - pos);                              \
    sl -= pos;                                                          \
  } while (0)
/* Takes the length from sizeof, so s must be a string literal, not a pointer. */
#define PUT_LIT(s)                        \
  do {                                    \
    memcpy(stage + sl, s, sizeof s - 1);  \
    sl += sizeof s - 1;                   \
  } while (0)
  PUT_LIT("{\"submissionId\":\"" NIL_UUID "\",\"action\":\"run\",\"submission\":{\"id\":\"" NIL_UUID "\",\"files\":[");
  for (int i = 0; i < nfiles; i++) {
    if (i) PUT_LIT(",");
    PUT_LIT("{\"name\":\"");
    const char *base = strrchr(paths[i], '/');
    base = base ? base + 1 : paths[i];
    sl += esc_json((const unsigned char *)base, strlen(base), stage + sl);
    PUT_LIT("\",\"content\":\"");
    const unsigned char *p = data[i];
    size_t n = lens[i];
    while (n > 0) {
      size_t k = n > CHUNK ? CHUNK : n;
      /* never split a UTF-8 sequence between two chunks */
      for (int b = 0; b < 3 && k < n && (p[k] & 0xC0) == 0x80; b++) k--;
      sl += esc_json(p, k, stage + sl);
      p += k;
      n -= k;
      /* Waiting for a full stage cuts about 256 frames or more at a time and keeps the memmove
         rare. */
      if (sl >= STAGE) FLUSH_FULL();
    }
    PUT_LIT("\"}");
    if (sl >= STAGE) FLUSH_FULL();
  }
  PUT_LIT("],\"language\":\"cuda\",\"action\":\"\",\"accelerator\":\"GTX TITAN X\",\"mode\":\"functional\",\"userId\":\"" NIL_UUID
          "\",\"public\":false,\"output\":\"\",\"status\":\"\",\"metrics\":{}},\"stdin\":\"\"}\n");
  FLUSH_FULL();
  /* op is still 1 here if the whole request fits in one frame, which is then both first and last. */
  outl += put_frame(out + outl, 1, op, stage, sl);
  if (write_all(fd, out, outl) < 0) die("send");

  unsigned char *msg = NULL;
  size_t len, cap = 0;
  do {
    if (recv_message(&r, &msg, &len, &cap) < 0) die("connection ended before the final status");
  } while (!is_final(msg, len));
  close(fd);
  return 0;
}

/* Waits for the submission ID, then sends each line of standard input as a message of its own, and
   last waits for the final status. */
static int stdin_floor(int port, const char *reqfile) {
  Reader r;
  int fd = start_run(port, reqfile, &r);
  unsigned char *msg = NULL;
  size_t len, cap = 0;
  char id[37] = {0};
  for (;;) {
    if (recv_message(&r, &msg, &len, &cap) < 0) die("connection ended before a submission ID");
    size_t il;
    const unsigned char *s = member(msg, len, "\"submissionId\":\"", &il);
    if (s && il == 36 && memcmp(s, NIL_UUID, 36) != 0) {
      memcpy(id, s, 36);
      break;
    }
    /* The run ended before giving an ID, so there is nothing to send input to. */
    if (is_final(msg, len)) return 0;
  }
  char prefix[512];
  /* Everything ahead of the line's text is the same for each request, so it is formatted once. */
  int pl = snprintf(prefix, sizeof prefix,
                    "{\"submissionId\":\"%s\",\"action\":\"stdin\",\"submission\":{\"id\":\"" NIL_UUID
                    "\",\"files\":null,\"language\":\"\",\"action\":\"\",\"userId\":\"" NIL_UUID
                    "\",\"public\":false,\"output\":\"\",\"status\":\"\",\"metrics\":{}},\"stdin\":\"",
                    id);
  static const char suffix[] = "\"}\n";
  size_t bcap = 1 << 16, bs = 0, bl = 0, pcap = 0; /* unread input is buf[bs, bl) */
  unsigned char *buf = malloc(bcap), *payload = NULL;
  int eof = 0;
  /* Goes on after end of input until the buffer is empty, so a last line without a line feed is
     sent too. */
  while (!eof || bs < bl) {
    unsigned char *nl = memchr(buf + bs, '\n', bl - bs);
    if (!nl && !eof) {
      /* Moves the unfinished line to the front before reading on. The buffer grows only when one
         line fills it; otherwise read would be given no room and its 0 would pass for end of
         input. */
      memmove(buf, buf + bs, bl - bs);
      bl -= bs;
      bs = 0;
      if (bl == bcap) buf = realloc(buf, bcap *= 2);
      ssize_t n = read(0, buf + bl, bcap - bl);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof = 1;
      else bl += (size_t)n;
      continue;
    }
    unsigned char *line = buf + bs;
    /* ll is the text to send and used the input consumed: for "ab\r\n" ll is 3, then 2 without the
       carriage return, while used is 4. */
    size_t ll = nl ? (size_t)(nl - line) : bl - bs, used = nl ? ll + 1 : bl - bs;
    if (ll && line[ll - 1] == '\r') ll--;
    size_t need = (size_t)pl + ll * 6 + sizeof suffix;
    if (need > pcap) payload = realloc(payload, pcap = need * 2);
    memcpy(payload, prefix, (size_t)pl);
    size_t p = (size_t)pl + esc_json(line, ll, payload + pl);
    memcpy(payload + p, suffix, sizeof suffix - 1);
    send_message(fd, payload, p + sizeof suffix - 1);
    bs += used;
  }
  do {
    if (recv_message(&r, &msg, &len, &cap) < 0) die("connection ended before the final status");
  } while (!is_final(msg, len));
  close(fd);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: rawclient stream-limit|stream-floor|stdin-floor PORT REQFILE\n"
                    "       rawclient submit-limit PORT FILE...\n");
    return 2;
  }
  /* Runs ahead of the modes because submit_limit and stdin_floor call esc_json. */
  esc_init();
  int port = atoi(argv[2]);
  if (!strcmp(argv[1], "stream-limit")) return stream_limit(port, argv[3]);
  if (!strcmp(argv[1], "stream-floor")) return stream_floor(port, argv[3]);
  if (!strcmp(argv[1], "submit-limit")) return submit_limit(port, argc - 3, argv + 3);
  if (!strcmp(argv[1], "stdin-floor")) return stdin_floor(port, argv[3]);
  fprintf(stderr, "rawclient: unknown mode %s\n", argv[1]);
  return 2;
}
