// The answers of Forgejo, code search and Matrix as the clients decode them
// (the first byte picks which answer the rest is), then print them as the
// commands do. Whatever decodes also encodes to JSON that decodes to the
// same record, so no field is lost or changed on the way in. Choices 7 and 8
// are the escapes that put outside text into Forgejo queries and Matrix
// paths: they must decode back to the text and leave nothing special.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "forgejo/ci_tables.h"
#include "forgejo/forgejo_client.h"
#include "forgejo/issue_client.h"
#include "services/codesearch.h"
#include "services/matrix.h"
#include "support.h"

using namespace ostik;

namespace {

template <typename T>
const T* decodeAndCheck(std::string_view body, Result<T>& holder) {
  holder = json::decode<T>(body);
  if (!holder) return nullptr;
  const std::string encoded = json::encode(*holder);
  Result<T> again = json::decode<T>(encoded);
  FUZZ_CHECK(again, encoded + "\n" + (again ? "" : again.error().message()));
  FUZZ_CHECK(json::encode(*again) == encoded, encoded);
  return &*holder;
}

// The bytes behind %XX escapes (and '+' for a space where `plus` is set).
std::string percentDecode(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void checkEscape(std::string_view text, const std::string& escaped, std::string_view kept,
                 bool plus) {
  FUZZ_CHECK(percentDecode(escaped, plus) == text, escaped);
  for (char c : escaped) {
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '%' ||
                   kept.find(c) != std::string_view::npos,
               escaped);
  }
}

bool isDuration(const std::string& d) {
  if (d == "-") return true;
  if (d.empty() || d.back() != 's') return false;
  return d.find_first_not_of("0123456789hms") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::asText(data + 1, size - 1);
  std::ostringstream out;
  switch (data[0] % 10) {
    case 0: {
      Result<services::SourcebotSearchResponse> r = Error("");
      if (auto* answer = decodeAndCheck(body, r))
        services::printSearchReport(*answer, 1 + data[0] / 10, out);
      break;
    }
    case 1: {
      Result<std::vector<services::SourcebotRepo>> r = Error("");
      if (auto* repos = decodeAndCheck(body, r)) services::printRepos(*repos, out);
      break;
    }
    case 2: {
      Result<forgejo::IssueResponse> r = Error("");
      decodeAndCheck(body, r);
      break;
    }
    case 3: {
      Result<std::vector<forgejo::IssueComment>> r = Error("");
      decodeAndCheck(body, r);
      break;
    }
    case 4: {
      Result<std::vector<forgejo::WorkflowRun>> r = Error("");
      if (auto* runs = decodeAndCheck(body, r)) {
        for (const forgejo::WorkflowRun& run : *runs)
          FUZZ_CHECK(isDuration(run.duration()), run.duration());
        forgejo::printRuns(out, *runs);
      }
      break;
    }
    case 5: {
      Result<std::vector<forgejo::CiTask>> r = Error("");
      if (auto* tasks = decodeAndCheck(body, r)) forgejo::printTaskList(out, *tasks);
      break;
    }
    case 6: {
      Result<std::vector<forgejo::WorkflowFile>> r = Error("");
      decodeAndCheck(body, r);
      break;
    }
    case 7:
      checkEscape(body, forgejo::queryEscape(body), "-_.~+", true);
      break;
    case 8:
      checkEscape(body, services::escapePathSegment(body), "-_.~$&+:=@", false);
      break;
    case 9: {
      Result<services::MatrixSendAnswer> r = Error("");
      decodeAndCheck(body, r);
      break;
    }
  }
  return 0;
}
