/* Pieces shared by the benchmark service and the raw clients: a buffered frame reader,
 * the request JSON escaper and whole-buffer writes. Header-only to keep the build to one cc
 * call per tool. */
#ifndef WSCOMMON_H
#define WSCOMMON_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* memmem */
#endif

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define NIL_UUID "00000000-0000-0000-0000-000000000000"

static void die(const char *what) {
  fprintf(stderr, "%s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

static int write_all(int fd, const void *p, size_t n) {
  const char *c = p;
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    c += w;
    n -= (size_t)w;
  }
  return 0;
}

/* ---- buffered reader over a socket ---- */

typedef struct {
  int fd;
  unsigned char *buf;
  size_t cap, start, end;
} Reader;

static void reader_init(Reader *r, int fd, size_t cap) {
  r->fd = fd;
  r->cap = cap;
  r->buf = malloc(cap);
  if (!r->buf) die("malloc");
  r->start = r->end = 0;
}

/* Makes at least n bytes available from r->start; 0 on success, -1 on EOF/error. */
static int reader_need(Reader *r, size_t n) {
  if (r->end - r->start >= n) return 0;
  if (n > r->cap) return -1;
  if (r->start + n > r->cap) {
    memmove(r->buf, r->buf + r->start, r->end - r->start);
    r->end -= r->start;
    r->start = 0;
  }
  while (r->end - r->start < n) {
    ssize_t got = read(r->fd, r->buf + r->end, r->cap - r->end);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    r->end += (size_t)got;
  }
  return 0;
}

typedef struct {
  int fin, opcode, rsv, masked;
  unsigned char key[4];
  uint64_t len;
  unsigned char *payload; /* points into the reader's buffer, valid until the next read */
} Frame;

/* Reads one whole frame; returns 0, -1 on EOF/error, -2 when the frame does not fit. */
static int read_frame(Reader *r, Frame *f) {
  if (reader_need(r, 2) < 0) return -1;
  unsigned char *h = r->buf + r->start;
  f->fin = h[0] >> 7;
  f->rsv = (h[0] >> 4) & 7;
  f->opcode = h[0] & 15;
  f->masked = h[1] >> 7;
  uint64_t len = h[1] & 127;
  size_t hl = 2;
  if (len == 126) hl += 2;
  else if (len == 127) hl += 8;
  if (f->masked) hl += 4;
  if (reader_need(r, hl) < 0) return -1;
  h = r->buf + r->start;
  if (len == 126) len = ((uint64_t)h[2] << 8) | h[3];
  else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | h[2 + i];
  }
  if (f->masked) memcpy(f->key, h + hl - 4, 4);
  f->len = len;
  if (hl + len > r->cap) return -2;
  if (reader_need(r, hl + len) < 0) return -1;
  f->payload = r->buf + r->start + hl;
  r->start += hl + len;
  return 0;
}

/* dst = src ^ key, in one pass (the client side copies and masks at once) */
static inline void mask_copy(unsigned char *dst, const unsigned char *src, uint64_t n, const unsigned char key[4]) {
  uint64_t k8;
  unsigned char kk[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  memcpy(&k8, kk, 8);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, src + i, 8);
    w ^= k8;
    memcpy(dst + i, &w, 8);
  }
  for (; i < n; i++) dst[i] = src[i] ^ key[i & 3];
}

static inline void unmask(unsigned char *p, uint64_t n, const unsigned char key[4]) {
  mask_copy(p, p, n, key);
}

/* ---- JSON string escaping, as the client writes request strings ---- */

/* 0: copied as is; 1: ASCII byte with an escape; 2: start of a non-ASCII sequence. */
static unsigned char esc_class[256];

static void esc_init(void) {
  for (int c = 0; c < 256; c++) esc_class[c] = c >= 0x80 ? 2 : 0;
  for (int c = 0; c < 0x20; c++) esc_class[c] = 1;
  esc_class['"'] = esc_class['\\'] = esc_class['<'] = esc_class['>'] = esc_class['&'] = 1;
}

/* Length of the valid UTF-8 sequence at p (1..4), or 0 when p[0] starts none. */
static size_t utf8_valid_len(const unsigned char *p, size_t avail) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

/* out must hold 6 bytes per input byte (the worst case). Returns bytes written to out. */
static size_t esc_json(const unsigned char *in, size_t n, unsigned char *out) {
  static const char hex[] = "0123456789abcdef";
  unsigned char *o = out;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    /* 16 bytes at a time: store them, then keep only those before the first special byte
     * (a signed compare below 0x20 also catches every byte from 0x80 up) */
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
      _mm_storeu_si128((__m128i *)o, v);
      __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      int mask = _mm_movemask_epi8(m);
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      int k = __builtin_ctz((unsigned)mask);
      i += (size_t)k;
      o += k;
      break;
    }
#endif
    while (i < n && esc_class[in[i]] == 0) *o++ = in[i++];
    if (i >= n) break;
    unsigned char c = in[i];
    if (esc_class[c] == 1) {
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        default:
          memcpy(o, "u00", 3);
          o[3] = (unsigned char)hex[c >> 4];
          o[4] = (unsigned char)hex[c & 15];
          o += 5;
      }
      i++;
      continue;
    }
    size_t l = utf8_valid_len(in + i, n - i);
    if (l == 0) {
      memcpy(o, "\\ufffd", 6);
      o += 6;
      i++;
    } else if (l == 3 && c == 0xE2 && in[i + 1] == 0x80 && (in[i + 2] == 0xA8 || in[i + 2] == 0xA9)) {
      memcpy(o, in[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      i += 3;
    } else {
      memcpy(o, in + i, l);
      o += l;
      i += l;
    }
  }
  return (size_t)(o - out);
}

#endif
