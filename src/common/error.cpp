#include "common/error.h"

#include <cctype>
#include <cstring>

namespace kestrane {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric:
      return "error";
    case ErrorKind::kSystem:
      return "system error";
    case ErrorKind::kStorage:
      return "storage error";
    case ErrorKind::kFile:
      return "file error";
    case ErrorKind::kConfig:
      return "config error";
    case ErrorKind::kJson:
      return "json error";
    case ErrorKind::kValue:
      return "value error";
    case ErrorKind::kBus:
    case ErrorKind::kBusClosed:
      return "bus error";
    case ErrorKind::kTool:
      return "tool error";
    case ErrorKind::kValidation:
      return "validation error";
  }
  return "error";
}

Error SystemError(const std::string& context, int errnum, ErrorKind kind) {
  // strerror gives "No such file or directory"; messages read better with the lower-case
  // first letter that the rest of the message uses ("EOF"-like acronyms stay as they are).
  std::string text = std::strerror(errnum);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error{context.empty() ? text : context + ": " + text, kind, {}, errnum};
}

}  // namespace kestrane
