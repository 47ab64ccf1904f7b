// Reason phrases of the HTTP status code registry, kept as our own table so
// that texts built from them (error messages, log lines) read the same
// whichever runtime or library version runs: the runtime's own table has
// renamed phrases between releases (413, 414, 416, 422).
#pragma once

namespace kelvane::python {

// The registered phrase of `status` ("Not Found" for 404), or nullptr when
// the registry has none (unassigned, unused or out of range).
const char* http_reason_phrase(long long status) noexcept;

}  // namespace kelvane::python
