// A reader of the Prometheus text exposition format (version 0.0.4) as
// strict as a scraper: every line is blank, a comment, or a sample
// `name{label="value",...} value [timestamp]`; HELP and TYPE come at most
// once per family and before its samples; a family's samples are not
// interleaved with another's; histogram buckets rise and end with +Inf equal
// to _count; counter families end in _total.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ostik::testing {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;  // unescaped
  std::string type;  // "counter", "gauge", "histogram", "summary", "untyped"
  std::vector<Sample> samples;
};

struct Exposition {
  std::vector<Family> families;       // in order of appearance
  std::vector<std::string> problems;  // "line N: ..." for every broken rule; empty when valid

  const Family* family(const std::string& name) const;
  // The value of the sample with that name and exactly these labels, or
  // nullptr.
  const double* value(const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) const;
};

Exposition parsePrometheusText(const std::string& text);

}  // namespace ostik::testing
