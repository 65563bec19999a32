// The JSON reader and writer: whatever the reader accepts, the writer turns
// into text that reads back to the same value, in every style and layout;
// and the quick reader of plain documents agrees with the general one.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_plain.h"
#include "core/text.h"
#include "support.h"

using namespace ostik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);

  // Any text, as a string, is written as JSON that reads back as its valid
  // UTF-8 form.
  const std::string quoted = json::quoteString(input);
  Result<json::Value> unquoted = json::parse(quoted);
  FUZZ_CHECK(unquoted && unquoted->isString(), quoted);
  FUZZ_CHECK(unquoted->asString() == text::toValidUtf8(input), quoted);

  // The quick reader of plain documents reads what the general reader
  // reads; everything else it leaves to it.
  Result<json::Value> value = json::parse(input);
  const Result<json::Value> general = json::parseGeneral(input);
  if (const std::optional<json::Value> plain = json::parsePlain(input)) {
    FUZZ_CHECK(general && json::identical(*plain, *general), input);
  }
  FUZZ_CHECK(static_cast<bool>(value) == static_cast<bool>(general), input);
  if (!value) {
    FUZZ_CHECK(value.error().message() == general.error().message(), input);
    return 0;
  }
  FUZZ_CHECK(json::identical(*value, *general), input);
  // A NUL byte is never part of JSON text.
  FUZZ_CHECK(input.find('\0') == std::string_view::npos, input);

  for (json::ValueStyle style : {json::ValueStyle::kPreserve, json::ValueStyle::kCanonical}) {
    for (int indent : {0, 2}) {
      const std::string written = json::encodeValue(*value, style, indent);
      FUZZ_CHECK(text::isValidUtf8(written), written);
      Result<json::Value> again = json::parse(written);
      FUZZ_CHECK(again, written + "\n" + (again ? "" : again.error().message()));
      FUZZ_CHECK(json::encodeValue(*again, style, indent) == written, written);
      // Compact output is one line; a line feed inside a string is escaped.
      if (indent == 0) FUZZ_CHECK(written.find('\n') == std::string::npos, written);
    }
  }
  return 0;
}
