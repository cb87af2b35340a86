/*
 * Turns statuses, times and rows of cells into text for a person to read. A command takes a cell's
 * colour from StatusColor and its times from FormatTime, then hands the cells to FormatTable,
 * which measures, cuts and pads the bare text and calls Paint on the result. That order matters
 * because Paint adds escape bytes that take no room on the screen. The terminal's traits and the
 * current time come in as arguments.
 */
#include "ctl/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/utf8.h"

namespace kestrane::ctl {

Terminal Terminal::Detect() {
  Terminal terminal;
  // Output into a pipe or file keeps the defaults: no escape sequences and no cut lines.
  if (::isatty(STDOUT_FILENO) != 1) return terminal;
  const char* noColor = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set.
  terminal.color = noColor == nullptr || *noColor == '\0';
  winsize size{};
  // A window that reports zero columns is treated like a failed call, so COLUMNS gets its turn.
  // Without a positive number there either, width stays empty and lines are not cut.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    terminal.width = size.ws_col;
  } else if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && std::atoi(columns) > 0) {
    terminal.width = static_cast<std::size_t>(std::atoi(columns));
  }
  return terminal;
}

std::string Paint(std::string_view text, Color color, bool enabled) {
  if (!enabled || color == Color::kNone) return std::string(text);
  std::string_view code;
  switch (color) {
    case Color::kGreen:
      code = "32";
      break;
    case Color::kRed:
      code = "31";
      break;
    case Color::kYellow:
      code = "33";
      break;
    case Color::kBlue:
      code = "34";
      break;
    case Color::kDim:
      code = "2";
      break;
    case Color::kNone:
      break;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

Color StatusColor(std::string_view status) {
  if (status == "success") return Color::kGreen;
  if (status == "failure" || status == "timeout" || status == "stopped") return Color::kRed;
  if (status == "retriable_failure") return Color::kYellow;
  if (status == "processing" || status == "started" || status == "claimed") return Color::kBlue;
  return Color::kNone;
}

std::string FormatSpan(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  // Fractions are dropped here and in the divisions below: 59.9 s gives "59 s", 3900 s gives "1 h
  // 5 min" (3900 % 3600 = 300, 300 / 60 = 5) and 90000 s gives "1 day". A negative span would stop
  // at the first branch, so FormatTime negates a future age first.
  const auto seconds = duration_cast<std::chrono::seconds>(span).count();
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) {
    const auto minutes = (seconds % 3600) / 60;
    return minutes == 0 ? fmt::format("{} h", seconds / 3600) : fmt::format("{} h {} min", seconds / 3600, minutes);
  }
  const auto days = seconds / 86400;
  return fmt::format("{} day{}", days, days == 1 ? "" : "s");
}

std::string FormatTime(const common::Instant& instant, TimeStyle style, common::SysTime now) {
  using namespace std::chrono;
  if (style == TimeStyle::kRelative) {
    const nanoseconds age = now - instant.utc;
    if (age < seconds(1) && age > -seconds(1)) return "just now";
    return age > nanoseconds::zero() ? FormatSpan(age) + " ago" : "in " + FormatSpan(-age);
  }
  const common::Instant shown =
      style == TimeStyle::kUtc ? common::InUtc(instant.utc) : common::InLocalZone(instant.utc);
  // Adding the zone's offset makes the calendar arithmetic below yield wall-clock fields: 23:30
  // UTC with an offset of 3600 becomes 00:30 on the next day. floor, unlike a cast, rounds down
  // before 1970 too, which keeps wall - day from going negative.
  const auto wall = floor<std::chrono::seconds>(shown.utc) + std::chrono::seconds(shown.offsetSeconds);
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss time{wall - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), style == TimeStyle::kUtc ? "Z" : "");
}

namespace {

// `text` cut to at most `limit` code points, the cut marked with "...".
std::string cutTo(const std::string& text, std::size_t limit) {
  if (common::CountRunes(text) <= limit) return text;
  // There is no room for any text beside the dots, so the dots themselves are shortened.
  if (limit <= 3) return std::string(limit, '.');
  std::size_t pos = 0;
  // Steps by whole code points so that the cut does not split one. With a limit of 10, seven are
  // kept and the dots fill the rest.
  for (std::size_t runes = 0; runes < limit - 3 && pos < text.size(); ++runes) {
    pos += common::DecodeRune(text, pos).size;
  }
  return text.substr(0, pos) + "...";
}

}  // namespace

std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<Cell>>& rows,
                        const Terminal& terminal) {
  const std::size_t columns = header.size();
  std::vector<std::size_t> widths(columns);
  for (std::size_t c = 0; c < columns; ++c) widths[c] = common::CountRunes(header[c]);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < columns && c < row.size(); ++c) {
      widths[c] = std::max(widths[c], common::CountRunes(row[c].text));
    }
  }
  // Room left for the last column once the others and their gaps are placed.
  std::optional<std::size_t> lastRoom;
  if (terminal.width) {
    std::size_t used = 0;
    for (std::size_t c = 0; c + 1 < columns; ++c) used += widths[c] + 2;
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping to a huge
    // width.
    lastRoom = *terminal.width > used ? *terminal.width - used : 0;
  }
  auto line = [&](const std::vector<Cell>& cells) {
    std::string out;
    for (std::size_t c = 0; c < columns; ++c) {
      const Cell empty;
      const Cell& cell = c < cells.size() ? cells[c] : empty;
      if (c + 1 == columns) {
        // Cut before painting, or the escape bytes would count as text and the closing reset could
        // be lost.
        out += Paint(lastRoom ? cutTo(cell.text, *lastRoom) : cell.text, cell.color, terminal.color);
      } else {
        // Cannot wrap, since widths[c] is the maximum over the header and all rows.
        const std::size_t pad = widths[c] - common::CountRunes(cell.text) + 2;
        out += Paint(cell.text, cell.color, terminal.color) + std::string(pad, ' ');
      }
    }
    while (out.ends_with(' ')) out.pop_back();
    return out + "\n";
  };
  std::vector<Cell> head;
  for (const std::string& title : header) head.push_back({title});
  std::string out = line(head);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace kestrane::ctl
