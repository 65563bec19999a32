/*
 * Accepts a name by its length first and then byte by byte, comparing ASCII ranges directly so
 * that no locale matters.
 */
#include "forgejo/login_name.h"

#include <algorithm>

namespace ostik::forgejo {

bool validLoginName(std::string_view name) {
  if (name.empty() || name.size() > kLoginNameLimit) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace ostik::forgejo
