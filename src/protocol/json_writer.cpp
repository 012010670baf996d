#include "protocol/json_writer.h"

namespace zentavo::protocol {

void writeRequest(const Request&, JsonSink&) {}

std::string encodeRequest(const Request& req) {
  struct StringSink : JsonSink {
    std::string text;
    void append(std::string_view bytes) override { text.append(bytes); }
  } sink;
  writeRequest(req, sink);
  return std::move(sink.text);
}

}  // namespace zentavo::protocol
