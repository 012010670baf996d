#include "protocol/json_reader.h"

namespace zentavo::protocol {

Status readResponse(std::string_view, Response&) { return Error("not implemented"); }
Result<AcceleratorListResponse> readAcceleratorList(std::string_view) { return Error("not implemented"); }
Result<GetLanguageVersionResponse> readLanguageVersion(std::string_view) { return Error("not implemented"); }

}  // namespace zentavo::protocol
