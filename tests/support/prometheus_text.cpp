/*
 * Parses metrics text into families and samples, and gathers the broken rules it finds as messages
 * instead of stopping at the first. HELP and TYPE lines fill in a family's metadata; sample lines
 * are read from left to right as name, labels and value, then filed under their family. The set of
 * types declared so far decides which family a sample joins, so the order of lines matters. A last
 * pass checks counters and histograms, whose rules need the complete families.
 */
#include "support/prometheus_text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

namespace ostik::testing {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Reads a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) at `pos`.
std::string readName(const std::string& line, std::size_t& pos, bool colons) {
  const std::size_t start = pos;
  // The first character may not be a digit, later ones may. At "a1{" this returns "a1" and leaves
  // pos on the brace; at "1a" it returns "" and leaves pos unmoved, which callers take as a
  // missing name.
  while (pos < line.size() &&
         (pos == start ? (isNameStart(line[pos]) || (colons && line[pos] == ':'))
                       : (isNameChar(line[pos]) || (colons && line[pos] == ':')))) {
    ++pos;
  }
  return line.substr(start, pos - start);
}

std::optional<double> readValue(const std::string& text) {
  // The special words are matched first, because the character check below refuses their letters.
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" is refused here. "0x10" is
  // consumed whole and is refused by the loop below at its x.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod also takes hex floats, "inf" and "nan"; the format does not.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return v;
}

// The family a sample name belongs to, given the families declared so far.
std::string familyOf(const std::string& sample, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (sample.size() > s.size() && sample.ends_with(s)) {
      const std::string base = sample.substr(0, sample.size() - s.size());
      auto it = types.find(base);
      // The suffix is cut only when the shorter name was declared with a type that has such parts.
      // "rpc_count" belongs to "rpc" if that is a histogram or summary; otherwise it is a family
      // of its own.
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return sample;
}

}  // namespace

const Family* Exposition::family(const std::string& name) const {
  for (const Family& f : families) {
    // The pointer refers into families, so it is valid only while that vector is unchanged.
    if (f.name == name) return &f;
  }
  return nullptr;
}

const double* Exposition::value(const std::string& name,
                                const std::map<std::string, std::string>& labels) const {
  for (const Family& f : families) {
    for (const Sample& s : f.samples) {
      // The sample's name is compared, not the family's: the count of histogram x is found as
      // "x_count". The label maps must be equal, so a lookup without labels misses a labelled
      // sample.
      if (s.name == name && s.labels == labels) return &s.value;
    }
  }
  return nullptr;
}

Exposition parsePrometheusText(const std::string& text) {
  Exposition out;
  auto problem = [&](int line, const std::string& what) {
    out.problems.push_back("line " + std::to_string(line) + ": " + what);
  };
  if (!text.empty() && text.back() != '\n') problem(0, "the text does not end in a line feed");

  std::map<std::string, std::string> types;
  std::map<std::string, std::size_t> index;  // family name -> position in out.families
  std::set<std::string> withSamples;
  std::string current;  // the family whose samples are being read
  // Finds or creates a family. The index holds positions because push_back may move the families;
  // for the same reason the returned reference must be used before another family is added.
  auto familyNamed = [&](const std::string& name) -> Family& {
    auto it = index.find(name);
    if (it != index.end()) return out.families[it->second];
    index[name] = out.families.size();
    out.families.push_back(Family{name, "", "untyped", {}});
    return out.families.back();
  };

  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line.substr(1));
      std::string keyword, name;
      words >> keyword >> name;
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
      std::size_t at = 0;
      // The whole word has to be a name: for "a-b" readName stops after "a", the two differ, and
      // the line is dropped.
      if (readName(name, at, true) != name || name.empty()) {
        problem(number, "bad metric name in " + keyword);
        continue;
      }
      if (withSamples.count(name)) problem(number, keyword + " after samples of " + name);
      Family& f = familyNamed(name);
      const std::string prefix = "# " + keyword + " " + name;
      // For "# TYPE x counter" the prefix is 8 characters long, one more skips the separator, and
      // rest is "counter". A line that ends with the name gives an empty rest.
      std::string rest = line.size() > prefix.size() ? line.substr(prefix.size() + 1) : "";
      if (keyword == "TYPE") {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        // An unknown type is reported but still stored, so the samples that follow do not also
        // count as undeclared.
        if (!kTypes.count(rest)) problem(number, "unknown type " + rest);
        if (types.count(name)) problem(number, "second TYPE for " + name);
        types[name] = rest;
        f.type = rest;
      } else {
        std::string help;
        for (std::size_t i = 0; i < rest.size(); ++i) {
          // A backslash followed by another backslash or an n makes one character, and the extra
          // step of i skips the second half. Any other backslash is reported and left out of the
          // help text.
          if (rest[i] == '\\' && i + 1 < rest.size() &&
              (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
            help += rest[i + 1] == 'n' ? '\n' : '\\';
            ++i;
          } else if (rest[i] == '\\') {
            problem(number, "bad escape in HELP");
          } else {
            help += rest[i];
          }
        }
        if (!f.help.empty()) problem(number, "second HELP for " + name);
        f.help = help;
      }
      continue;
    }

    // A sample.
    std::size_t pos = 0;
    Sample sample;
    sample.name = readName(line, pos, true);
    if (sample.name.empty()) {
      problem(number, "not a sample: " + line);
      continue;
    }
    if (pos < line.size() && line[pos] == '{') {
      ++pos;
      bool ok = true;
      while (ok && pos < line.size() && line[pos] != '}') {
        const std::string label = readName(line, pos, false);
        // Checking pos + 1 against the size lets both the equals sign and the opening quote be
        // read within the line.
        if (label.empty() || pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') {
          ok = false;
          break;
        }
        pos += 2;
        std::string value;
        while (pos < line.size() && line[pos] != '"') {
          if (line[pos] == '\\') {
            // The zero character stands for a backslash at the end of the line and falls through
            // to the error branch.
            const char next = pos + 1 < line.size() ? line[pos + 1] : '\0';
            if (next == '\\' || next == '"') {
              value += next;
            } else if (next == 'n') {
              value += '\n';
            } else {
              ok = false;
            }
            pos += 2;
          } else {
            value += line[pos++];
          }
        }
        // The value ran to the end of the line without a closing quote. The step below then moves
        // pos past the end, which is why later reads test pos or ok first.
        if (pos >= line.size()) ok = false;
        ++pos;  // the closing quote
        if (sample.labels.count(label)) problem(number, "label " + label + " twice");
        sample.labels[label] = value;
        // After a trailing comma the closing brace ends the loop, so {a="b",} is accepted.
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (!ok || pos >= line.size() || line[pos] != '}') {
        problem(number, "bad label set: " + line);
        continue;
      }
      ++pos;
    }
    if (pos >= line.size() || line[pos] != ' ') {
      problem(number, "no space before the value: " + line);
      continue;
    }
    std::istringstream rest(line.substr(pos + 1));
    std::string valueText, timestamp, extra;
    rest >> valueText >> timestamp >> extra;
    std::optional<double> value = readValue(valueText);
    // The second word is the optional timestamp, so a third one makes the line invalid.
    if (!value || !extra.empty()) {
      problem(number, "bad value: " + line);
      continue;
    }
    sample.value = *value;

    const std::string family = familyOf(sample.name, types);
    if (!types.count(family)) problem(number, "sample before TYPE of " + family);
    // For samples of a, b and a again, the third line finds b as current and a already seen, and
    // is reported. The sample is still filed under a.
    if (family != current && withSamples.count(family)) {
      problem(number, "samples of " + family + " are not together");
    }
    current = family;
    withSamples.insert(family);
    familyNamed(family).samples.push_back(std::move(sample));
  }

  for (const Family& f : out.families) {
    if (f.type == "counter" && !f.name.ends_with("_total")) {
      problem(0, "counter " + f.name + " does not end in _total");
    }
    if (f.type == "histogram") {
      double previous = 0;
      bool sawInf = false;
      const double* count = out.value(f.name + "_count");
      for (const Sample& s : f.samples) {
        if (s.name != f.name + "_bucket") continue;
        // Buckets are compared in the order they were read, and equal neighbours are allowed: 1,
        // 3, 3 passes, while 1, 3, 2 is reported.
        if (s.value < previous) problem(0, f.name + " buckets fall");
        previous = s.value;
        if (s.labels.count("le") && s.labels.at("le") == "+Inf") {
          sawInf = true;
          // A missing _count is reported here too, and is tested before the pointer is followed.
          if (!count || *count != s.value) problem(0, f.name + " +Inf bucket is not _count");
        }
      }
      if (!sawInf) problem(0, f.name + " has no +Inf bucket");
      if (!out.value(f.name + "_sum")) problem(0, f.name + " has no _sum");
    }
  }
  return out;
}

}  // namespace ostik::testing
