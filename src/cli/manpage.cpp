#include "cli/manpage.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "cli/help.h"
#include "core/text.h"

namespace ostik::cli {

namespace {

// Text for roff: backslashes and dashes escaped (a dash stays a plain minus
// that can be copied into a shell), a control character at the start of a
// line defused, and every non-ASCII code point written as a named glyph so
// that no input encoding has to be guessed.
std::string escape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
      out += "\\&";
      out += c;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const text::DecodedRune r = text::decodeRune(s.substr(i));
      out += r.valid ? fmt::format("\\[u{:04X}]", static_cast<uint32_t>(r.rune)) : "?";
      i += r.valid ? r.size : 1;
      continue;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

// Glyphs that groff's ASCII and Latin-1 devices lack, with what those print
// instead; a UTF-8 terminal still shows the glyph itself.
constexpr std::pair<std::string_view, std::string_view> kGlyphFallbacks[] = {
    {"\\[u2026]", "..."},
};

// One .fchar line for each such glyph the page uses.
std::string glyphFallbacks(std::string_view page) {
  std::string out;
  for (const auto& [glyph, text] : kGlyphFallbacks)
    if (page.find(glyph) != std::string_view::npos)
      out += fmt::format(".fchar {} {}\n", glyph, text);
  return out;
}

std::string bold(std::string_view s) { return "\\fB" + escape(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + escape(s) + "\\fR"; }

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Help texts are laid out for a terminal: blank lines part paragraphs and
// indented lines (lists, examples) keep their layout; other lines are filled.
std::string description(const std::string& help) {
  std::string out;
  bool noFill = false;
  std::size_t start = 0;
  while (start <= help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string_view line(help.data() + start, end - start);
    start = end + 1;
    if (text::trimSpace(line).empty()) {
      if (noFill) out += ".fi\n";
      noFill = false;
      out += ".PP\n";
      continue;
    }
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && !noFill) out += ".nf\n";
    if (!indented && noFill) out += ".fi\n";
    noFill = indented;
    // Leading white space of a filled line would break it; tabs become
    // spaces so that an indented line keeps its look.
    std::string plain;
    for (char c : line) plain += c == '\t' ? std::string(8, ' ') : std::string(1, c);
    out += escape(indented ? plain : trimmed(plain)) + "\n";
  }
  if (noFill) out += ".fi\n";
  return out;
}

std::string synopsis(const Command& command) {
  std::string out = bold(command.path());
  const std::string& usage = command.usage();
  if (auto space = usage.find(' '); space != std::string::npos)
    out += " " + escape(usage.substr(space + 1));
  if (!command.children().empty()) out += " " + italic("command");
  return out + " [" + italic("flags") + "]\n";
}

std::string option(const Flag& flag, const std::string& inheritedFrom) {
  std::string out = ".TP\n";
  out += flag.name == "help" ? bold("-h") + ", " + bold("--help") : bold("--" + flag.name);
  if (std::string type = flagTypeName(flag.kind); !type.empty()) out += " " + italic(type);
  out += "\n" + escape(flag.help) + "\n";
  std::vector<std::string> notes;
  if (std::string shown = flagDefault(flag); !shown.empty())
    notes.push_back("Default: " + escape(shown) + ".");
  const bool list = flag.kind == FlagKind::kStringList;
  if (list) notes.push_back("May be given more than once.");
  if (!flag.env.empty())
    notes.push_back("Environment: " + bold(flag.env) + " when the flag is not given" +
                    (list ? ", one value per word." : "."));
  if (!inheritedFrom.empty()) notes.push_back("Inherited from " + bold(inheritedFrom) + ".");
  for (const auto& note : notes) out += ".br\n" + note + "\n";
  return out;
}

// The nearest ancestor that declares the persistent flag.
std::string declaringAncestor(const Command& command, const std::string& name) {
  for (const Command* c = command.parent(); c; c = c->parent())
    for (const auto& f : c->flags())
      if (f.name == name && f.persistent) return c->path();
  return "";
}

std::string reference(const Command& command) { return bold(manPageName(command)) + "(1)"; }

}  // namespace

std::string manPageName(const Command& command) {
  std::string name = command.path();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string manPage(const Command& command, const std::string& source) {
  std::string title = manPageName(command);
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string& root = command.root().name();
  std::string out =
      ".SH NAME\n" + escape(manPageName(command)) + " \\- " + escape(command.shortHelp()) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis(command);
  const std::string& longHelp = command.longHelpText();
  out +=
      ".SH DESCRIPTION\n" + description(trimmed(longHelp.empty() ? command.shortHelp() : longHelp));
  if (!command.children().empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* child : command.sortedChildren())
      out += ".TP\n" + reference(*child) + "\n" + escape(child->shortHelp()) + "\n";
  }

  out += ".SH OPTIONS\n";
  for (const auto& flag : command.localFlags()) out += option(flag, "");
  for (const auto& flag : command.inheritedFlags())
    out += option(flag, declaringAncestor(command, flag.name));
  if (!command.manNotesText().empty())
    out += ".SH NOTES\n" + description(trimmed(command.manNotesText()));

  std::vector<std::string> related;
  if (command.parent()) related.push_back(reference(*command.parent()));
  for (const Command* child : command.sortedChildren()) related.push_back(reference(*child));
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); ++i)
      out += related[i] + (i + 1 < related.size() ? ",\n" : "\n");
  }
  return fmt::format(".TH \"{}\" 1 \"\" \"{}\" \"{} Manual\"\n", escape(title), escape(source),
                     escape(root)) +
         glyphFallbacks(out) + out;
}

std::vector<ManPage> manPages(const Command& root, const std::string& source) {
  std::vector<ManPage> pages;
  std::function<void(const Command&)> visit = [&](const Command& command) {
    pages.push_back({manPageName(command), manPage(command, source)});
    for (const Command* child : command.sortedChildren()) visit(*child);
  };
  visit(root);
  return pages;
}

}  // namespace ostik::cli
