/*
 * Generates completion scripts for bash, zsh and fish from the command tree. The tree is first
 * flattened into one record per command, and each generator turns those records into shell
 * functions that look up words by command path. A fixed piece of shell code then walks the words
 * before the cursor to find the current path and offers what the lookups print for it. The scripts
 * are snapshots: they do not call the program back, so a changed tree needs a newly generated
 * script.
 */
#include "cli/completion.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace ostik::cli {

namespace {

// What a script needs to know about one command.
struct Node {
  std::string path;  // "ostik codesearch"
  // Borrowed from the tree, so the root must outlive the records.
  std::vector<const Command*> children;
  std::vector<Flag> flags;  // local and inherited
};

std::vector<Node> collect(const Command& root) {
  std::vector<Node> nodes;
  // A std::function, since the lambda has to call itself by name to descend.
  std::function<void(const Command&)> visit = [&](const Command& c) {
    Node node{c.path(), {}, c.localFlags()};
    auto inherited = c.inheritedFlags();
    // The two lists cannot share a name: inheritedFlags leaves out help and whatever the command
    // itself declares.
    node.flags.insert(node.flags.end(), inherited.begin(), inherited.end());
    std::sort(node.flags.begin(), node.flags.end(),
              [](const Flag& a, const Flag& b) { return a.name < b.name; });
    for (const auto& child : c.children()) node.children.push_back(child.get());
    std::sort(node.children.begin(), node.children.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    // A command is recorded before its children, and siblings follow in name order, so the script
    // does not depend on the order of registration.
    nodes.push_back(std::move(node));
    for (const auto* child : nodes.back().children) visit(*child);
  };
  visit(root);
  return nodes;
}

// A POSIX shell (and fish) single-quoted word.
std::string sq(std::string_view s) {
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// fish has no '\'' trick inside single quotes; it escapes with a backslash.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Without a newline, find returns npos and substr keeps the whole text. Descriptions must stay on
// one line because the zsh functions print one entry per line.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string joinNames(const std::vector<const Command*>& commands) {
  std::string out;
  for (const auto* c : commands) out += (out.empty() ? "" : " ") + c->name();
  return out;
}

// With valueFlagsOnly, boolean flags are left out, because the word after them is not their value.
// For a boolean help and a string slot the result is "--slot" instead of "--help --slot".
std::string joinFlags(const std::vector<Flag>& flags, bool valueFlagsOnly) {
  std::string out;
  for (const auto& f : flags) {
    if (valueFlagsOnly && f.kind == FlagKind::kBool) continue;
    out += (out.empty() ? "--" : " --") + f.name;
  }
  return out;
}

// A shell function that prints, for a command path given as $1, one word list.
std::string caseFunction(const std::string& name, const std::vector<Node>& nodes,
                         const std::function<std::string(const Node&)>& words) {
  std::string out = name + "() {\n    case \"$1\" in\n";
  for (const auto& node : nodes) {
    std::string w = words(node);
    // Yields a branch such as 'ostik agent') echo 'opened-pr slot-info' ;; for each path. A path
    // with an empty list gets no branch, so the function prints nothing for it.
    if (!w.empty()) out += "        " + sq(node.path) + ") echo " + sq(w) + " ;;\n";
  }
  return out + "    esac\n}\n\n";
}

}  // namespace

std::string bashCompletion(const Command& root) {
  const auto nodes = collect(root);
  const std::string p = "__" + root.name();
  std::string out = fmt::format(
      "# bash completion for {0}\n"
      "# Load it in the current shell with:  source <({0} completion bash)\n\n",
      root.name());
  out +=
      caseFunction(p + "_subcommands", nodes, [](const Node& n) { return joinNames(n.children); });
  out += caseFunction(p + "_flags", nodes, [](const Node& n) { return joinFlags(n.flags, false); });
  out += caseFunction(p + "_value_flags", nodes,
                      [](const Node& n) { return joinFlags(n.flags, true); });
  // Here {0} is the function prefix, {1} the program name and {2} that name quoted; doubled braces
  // come out as single ones. Bash by default breaks words at the equals sign, so --slot=a arrives
  // as --slot, = and a. The flag therefore does not set skip when = follows; the = sets it
  // instead, and a is passed over. With "--slot a" the flag itself sets skip. An empty COMPREPLY
  // falls back to file names through "-o default".
  out += fmt::format(R"SH({0}_contains() {{
    local w
    for w in $1; do
        [[ $w == "$2" ]] && return 0
    done
    return 1
}}

# Walks the words before the cursor the way {1} reads them: flags (and
# the values of flags that take one) are skipped, and the first other word
# that names no subcommand ends the command path.
_{1}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local cmdpath={2} word i skip=0 positional=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        if ((skip)); then
            skip=0
            continue
        fi
        case "$word" in
            --) positional=1; break ;;
            =) skip=1 ;;
            --*=*) ;;
            --*)
                if {0}_contains "$({0}_value_flags "$cmdpath")" "$word" &&
                    [[ "${{COMP_WORDS[i+1]}}" != "=" ]]; then
                    skip=1
                fi
                ;;
            -*) ;;
            *)
                if ((!positional)) && {0}_contains "$({0}_subcommands "$cmdpath")" "$word"; then
                    cmdpath="$cmdpath $word"
                else
                    positional=1
                fi
                ;;
        esac
    done
    # A flag's value: leave it to the shell's default completion.
    if ((skip)) || [[ "$cur" == "=" ]]; then
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$({0}_flags "$cmdpath")" -- "$cur"))
    elif ((!positional)); then
        COMPREPLY=($(compgen -W "$({0}_subcommands "$cmdpath")" -- "$cur"))
    fi
    return 0
}}

complete -o default -F _{1}_complete {1}
)SH",
                     p, root.name(), sq(root.name()));
  return out;
}

std::string zshCompletion(const Command& root) {
  const auto nodes = collect(root);
  const std::string p = "__" + root.name();
  // zsh's _describe splits an entry at the first unescaped colon, so colons in the word are
  // escaped. Those in the description come after the split and can stay.
  auto describeEntry = [](const std::string& word, const std::string& help) {
    std::string escaped;
    for (char c : word) {
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    return escaped + ":" + firstLine(help);
  };
  // Functions printing one "word:description" per line for a command path.
  auto linesFunction = [&](const std::string& name,
                           const std::function<std::vector<std::string>(const Node&)>& lines) {
    std::string out = name + "() {\n  case \"$1\" in\n";
    for (const auto& node : nodes) {
      auto entries = lines(node);
      if (entries.empty()) continue;
      out += "    " + sq(node.path) + ")\n";
      // The option -r keeps the backslashes that describeEntry added, and -- lets an entry begin
      // with dashes.
      for (const auto& e : entries) out += "      print -r -- " + sq(e) + "\n";
      out += "      ;;\n";
    }
    return out + "  esac\n}\n\n";
  };

  // The #compdef line has to stay first, because compinit reads it there to link the file to the
  // command.
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Load it in the current shell with:  source <({0} completion zsh)\n"
      "# or save it as _{0} in a directory of $fpath.\n\n",
      root.name());
  out += linesFunction(p + "_subcommands", [&](const Node& n) {
    std::vector<std::string> v;
    for (const auto* c : n.children) v.push_back(describeEntry(c->name(), c->shortHelp()));
    return v;
  });
  out += linesFunction(p + "_flags", [&](const Node& n) {
    std::vector<std::string> v;
    for (const auto& f : n.flags) v.push_back(describeEntry("--" + f.name, f.help));
    return v;
  });
  // These entries carry no description, since the script compares each whole line with the typed
  // word. Subcommand entries do carry one, and the script strips it with %%:* before comparing.
  out += linesFunction(p + "_value_flags", [&](const Node& n) {
    std::vector<std::string> v;
    for (const auto& f : n.flags)
      if (f.kind != FlagKind::kBool) v.push_back("--" + f.name);
    return v;
  });
  // The loop starts at 2 because zsh arrays count from 1 and words[1] is the program. The index
  // flag (Ie) finds an exact match and gives 0 for none. At the end, funcstack tells the two ways
  // of loading apart: autoloaded from $fpath, the file runs as the body of the completion function
  // and must call it at once; when sourced, it registers the function with compdef.
  out += fmt::format(R"SH(_{1}() {{
  local cmdpath={2} word i skip=0 positional=0
  local -a names entries
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if ((skip)); then
      skip=0
      continue
    fi
    case $word in
      --) positional=1; break ;;
      --*=*) ;;
      --*)
        entries=(${{(f)"$({0}_value_flags "$cmdpath")"}})
        if ((${{entries[(Ie)$word]}})); then skip=1; fi
        ;;
      -*) ;;
      *)
        names=(${{${{(f)"$({0}_subcommands "$cmdpath")"}}%%:*}})
        if ((!positional && ${{names[(Ie)$word]}})); then
          cmdpath="$cmdpath $word"
        else
          positional=1
        fi
        ;;
    esac
  done
  if ((skip)); then
    _files
    return
  fi
  if [[ ${{words[CURRENT]}} == -* ]]; then
    entries=(${{(f)"$({0}_flags "$cmdpath")"}})
    _describe -t flags 'flag' entries
  elif ((!positional)); then
    entries=(${{(f)"$({0}_subcommands "$cmdpath")"}})
    if ((${{#entries}})); then
      _describe -t commands 'command' entries
    else
      _files
    fi
  else
    _files
  fi
}}

if [[ "$funcstack[1]" == "_{1}" ]]; then
  _{1} "$@"
else
  compdef _{1} {1}
fi
)SH",
                     p, root.name(), sq(root.name()));
  return out;
}

std::string fishCompletion(const Command& root) {
  const auto nodes = collect(root);
  const std::string p = "__" + root.name();
  auto listFunction = [&](const std::string& name,
                          const std::function<std::string(const Node&)>& words) {
    std::string out = "function " + name + "\n    switch $argv[1]\n";
    for (const auto& node : nodes) {
      std::string w = words(node);
      if (w.empty()) continue;
      // fish splits a command substitution at newlines, not at spaces, so string split prints one
      // word per line for contains to search.
      out += "        case " + fishQuote(node.path) + "\n            string split ' ' -- " +
             fishQuote(w) + "\n";
    }
    return out + "    end\nend\n\n";
  };

  std::string out = fmt::format(
      "# fish completion for {0}\n"
      "# Load it in the current shell with:  {0} completion fish | source\n\n",
      root.name());
  out += listFunction(p + "_subcommands", [](const Node& n) { return joinNames(n.children); });
  out += listFunction(p + "_value_flags", [](const Node& n) { return joinFlags(n.flags, true); });
  // The path function prints the command path typed so far, and the _at function compares it with
  // the path given as a condition. fish does not split variables at spaces, so a cmdpath of
  // several words is still passed as a single argument.
  out += fmt::format(R"SH(function {0}_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath {1}
    set -l skip 0
    set -l positional 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '--'
                break
            case '--*=*'
                true
            case '--*'
                if contains -- $word ({0}_value_flags $cmdpath)
                    set skip 1
                end
            case '-*'
                true
            case '*'
                if test $positional = 0; and contains -- $word ({0}_subcommands $cmdpath)
                    set cmdpath "$cmdpath $word"
                else
                    set positional 1
                end
        end
    end
    echo $cmdpath
end

function {0}_at
    test ({0}_path) = "$argv[1]"
end

)SH",
                     p, fishQuote(root.name()));
  for (const auto& node : nodes) {
    // Quoted twice: sq keeps the path one argument of the _at function, and fishQuote makes the
    // whole call one argument of -n. For "ostik agent" this gives '__ostik_at \'ostik agent\''.
    const std::string cond = fishQuote(p + "_at " + sq(node.path));
    for (const auto* c : node.children)
      out += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", root.name(), cond,
                         fishQuote(c->name()), fishQuote(firstLine(c->shortHelp())));
    // Inherited flags are already in the record, so they are written again for each command that
    // accepts them. The name goes after -l without dashes, -r marks a flag that needs a value, and
    // help alone also gets the short form -h.
    for (const auto& f : node.flags) {
      out += fmt::format("complete -c {} -n {}{} -l {}{} -d {}\n", root.name(), cond,
                         f.name == "help" ? " -s h" : "", f.name,
                         f.kind == FlagKind::kBool ? "" : " -r", fishQuote(firstLine(f.help)));
    }
  }
  return out;
}

}  // namespace ostik::cli
