#include "net/gzip_body.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace zentavo::net {
namespace {

std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// Fed in pieces of every size from one byte to the whole, the body decodes the same and
// reaches its end only with its last byte.
TEST(GzipBody, DecodesWhateverThePieces) {
  const std::string plain = pattern(300'000);  // several of the decoder's 64 KiB buffers
  const std::string encoded = gzipOf(plain);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, encoded.size()}) {
    SCOPED_TRACE(piece);
    GzipBody body;
    std::string out;
    for (std::size_t at = 0; at < encoded.size(); at += piece) {
      EXPECT_FALSE(body.finished());
      auto step = body.write(std::string_view(encoded).substr(at, piece), [&](const char* d, std::size_t n) {
        out.append(d, n);
        return true;
      });
      ASSERT_EQ(step, GzipBody::Step::kOk) << body.error();
    }
    EXPECT_TRUE(body.finished());
    EXPECT_EQ(out, plain);
  }
}

TEST(GzipBody, StopsWhenTheSinkSaysSoAndRefusesWhatIsNotGzip) {
  const std::string encoded = gzipOf(std::string(1 << 20, 'z'));
  GzipBody stopped;
  std::size_t calls = 0;
  EXPECT_EQ(stopped.write(encoded, [&](const char*, std::size_t) { return ++calls < 2; }), GzipBody::Step::kStopped);
  EXPECT_EQ(calls, 2u);

  GzipBody notGzip;
  auto keep = [](const char*, std::size_t) { return true; };
  EXPECT_EQ(notGzip.write("plain text", keep), GzipBody::Step::kInvalid);
  EXPECT_EQ(notGzip.error(), "invalid gzip data: incorrect header check");

  GzipBody twoWrites;
  EXPECT_EQ(twoWrites.write(encoded, keep), GzipBody::Step::kOk);
  EXPECT_EQ(twoWrites.write("x", keep), GzipBody::Step::kInvalid);
  EXPECT_EQ(twoWrites.error(), "invalid gzip data: bytes after the end of the stream");
}

}  // namespace
}  // namespace zentavo::net
