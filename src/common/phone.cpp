/*
 * Tests, keys and masks visitor phone texts; PhoneKey reduces a number that IsPhone accepts to its
 * digits, and MaskedPhone stars any text for a log line without testing it.
 */
#include "common/phone.h"

#include <algorithm>

namespace common {

bool IsPhone(std::string_view phone) {
  // The length limit counts the leading "+" too.
  if (phone.size() > kMaxPhoneLength) return false;
  if (phone.starts_with('+')) phone.remove_prefix(1);
  bool digit = false;
  for (char c : phone) {
    if (c >= '0' && c <= '9') {
      digit = true;
      continue;
    }
    if (c != ' ' && c != '-' && c != '(' && c != ')') return false;
  }
  // Separators alone, such as "( )" or "+", are no number.
  return digit;
}

std::string PhoneKey(std::string_view phone) {
  if (!IsPhone(phone)) return std::string(phone);
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

std::string MaskedPhone(std::string_view phone) {
  constexpr size_t kHead = 4, kTail = 2;
  std::string out(phone.substr(0, kMaxPhoneLength));
  // E.g. "+79123456789" becomes "+791******89", and "12345" becomes "12***".
  if (out.size() <= kHead + kTail) {
    // A short text keeps its head only, so that a whole number never shows.
    std::fill(out.begin() + std::min<size_t>(out.size(), 2), out.end(), '*');
  } else {
    std::fill(out.begin() + kHead, out.end() - kTail, '*');
  }
  if (phone.size() > kMaxPhoneLength) out += "... (" + std::to_string(phone.size()) + " bytes)";
  return out;
}

}  // namespace common
