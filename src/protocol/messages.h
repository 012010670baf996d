#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The JSON messages exchanged with the service. Member order here is the order on the wire.
namespace zentavo::protocol {

// 16 bytes; all zero is the nil UUID.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  bool isNil() const {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct File {
  std::string Name;     // base name of the path
  std::string Content;  // the file's bytes, unchanged
};

struct ExecutionMetrics {
  std::optional<double> ExecutionTime;
  std::optional<double> Registers;
  std::optional<double> SpillStores;
  std::optional<double> SpillLoads;
  std::optional<double> SharedMemory;
  std::optional<double> StackFrame;
  std::optional<double> ConstantMemory;
};

struct Submission {
  Uuid ID;
  std::optional<std::vector<File>> Files;  // absent -> null on the wire
  std::string Language;
  std::string Action;
  std::string Accelerator;  // left out when empty
  std::optional<int32_t> ChallengeID;  // left out when absent
  std::string ChallengeCode;  // left out when empty
  std::string Mode;  // left out when empty
  Uuid UserID;
  bool Public = false;
  std::string Output;
  std::string Status;
  ExecutionMetrics Metrics;
};

struct Request {
  Uuid SubmissionID;
  std::string Action;  // "run" or "stdin"
  protocol::Submission Submission;
  std::string Stdin;
  std::string Token;  // left out when empty
};

struct Response {
  Uuid SubmissionID;
  std::string Status;
  std::string Type;
  std::string Output;
};

struct AcceleratorListResponse {
  std::vector<std::string> Accelerators;
};

struct GetLanguageVersionResponse {
  std::string Version;
};

}  // namespace zentavo::protocol
