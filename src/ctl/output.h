// Human output of kestranectl: aligned tables whose last column is cut to the terminal's
// width, times relative to now ("3 min ago") or absolute, and colour that is used only on a
// terminal and never when NO_COLOR is set. Pure apart from Terminal::Detect; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace kestrane::ctl {

enum class Color { kNone, kGreen, kRed, kYellow, kBlue, kDim };

// What standard output is: whether colour may be used and how wide a line may be.
struct Terminal {
  bool color = false;
  std::optional<std::size_t> width;  // nothing: not a terminal, lines are never cut

  // Standard output's terminal (TIOCGWINSZ, else $COLUMNS) and the NO_COLOR convention.
  static Terminal Detect();
};

// `text` wrapped in the colour's escape sequences when `enabled`.
std::string Paint(std::string_view text, Color color, bool enabled);

// The colour a task or process status is shown in.
Color StatusColor(std::string_view status);

enum class TimeStyle {
  kRelative,  // "12 s ago", "3 min ago", "5 h ago", "2 days ago"
  kLocal,     // "2026-12-17 10:14:02" in the local zone
  kUtc,       // "2026-12-17 10:14:02Z"
};

std::string FormatTime(const common::Instant& instant, TimeStyle style, common::SysTime now);
// "12 s", "3 min", "1 h 5 min", "2 days": a span of time for people.
std::string FormatSpan(std::chrono::nanoseconds span);

struct Cell {
  std::string text;
  Color color = Color::kNone;
};

// Columns aligned by the code points of their text, two blanks apart, the header first. When
// `width` is given, the last column is cut (ending in "...") so that no line is wider.
std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<Cell>>& rows,
                        const Terminal& terminal);

}  // namespace kestrane::ctl
