/*
 * Works out from the text of a bash command line, without running it, which paths it would read,
 * write or delete. The Lexer turns the text into words, operators and redirections; the Walker
 * then judges one simple command after another and appends candidates to a single list. A State
 * with the current folder and the home folder travels along, so commands must be judged in order:
 * a `cd` changes what later relative words mean. Text inside substitutions, `eval` and `sh -c`
 * goes through the Walker again, one level deeper. What only the run can decide is listed without
 * a path.
 */
#include "runtime/tools/builtin/bash_command_paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarvo::runtime::tools::builtin {

namespace fs = std::filesystem;
using permissions::PathAccessOp;

namespace bash_words {
namespace {

// ---- words as bash reads them ----

struct Segment {
  // Glob is kept apart from Text so that a quoted `*` stays an ordinary character. Unknown carries
  // no text: it marks a part whose value exists only during the run.
  enum class Kind { Text, Glob, Var, Unknown };
  Kind kind = Kind::Text;
  std::string text;  // Text, Glob: the characters; Var: the name
};

struct Word {
  std::string raw;
  std::vector<Segment> segments;
  bool tilde = false;              // begins with an unquoted "~"
  std::string tilde_user;          // what follows it up to the first "/" (empty: the home folder)
  std::vector<std::string> inner;  // command and process substitutions, run as commands of their own
  bool quoted = false;             // some part of it was quoted or escaped

  // Characters of one kind grow the last segment, so `a'b'c` is one Text `abc`. is_assignment
  // relies on this to find a whole name in the first segment.
  void text(char c, Segment::Kind kind = Segment::Kind::Text) {
    if (segments.empty() || segments.back().kind != kind || kind == Segment::Kind::Var)
      segments.push_back({kind, {}});
    segments.back().text.push_back(c);
  }
  void unknown() { segments.push_back({Segment::Kind::Unknown, {}}); }
  void var(std::string name) { segments.push_back({Segment::Kind::Var, std::move(name)}); }
};

enum class TokenKind { Word, Op, Redirect };

// A Redirect carries its target in the same token, so the walker does not mistake the file after
// `>` for an argument. Its word stays empty when no target follows.
struct Token {
  TokenKind kind = TokenKind::Word;
  std::string op;  // Op: the operator; Redirect: the redirection operator without its descriptor number
  Word word;       // Word, or the target of a Redirect
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_meta(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '\n';
}
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads the text once from left to right; i_ is the cursor its helpers share. run() hands out_
// away, so a Lexer serves one text and one call.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '\\' && peek(1) == '\n') {
        i_ += 2;
      } else if (c == '\n') {
        // A newline ends a command as `;` does, and it is also where the bodies of the
        // here-documents announced on that line begin.
        ++i_;
        op(";");
        skip_here_documents();
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (starts("&&") || starts("||") || starts(";;") || starts("|&")) {
        // Matched before the single characters below: split in two, `||` would pass as two pipes
        // and `&&` as two background marks, and the `cd` branch of simple_command decides by these
        // operators.
        op(std::string(s_.substr(i_, 2)));
        i_ += 2;
      } else if (starts("&>")) {
        // After `&>>` the cursor has moved 3 and the two characters behind it are `>>`; after `&>`
        // it has moved 2 and they are `&>`.
        i_ += starts("&>>") ? 3 : 2;
        redirect(s_[i_ - 1] == '>' && s_[i_ - 2] == '>' ? "&>>" : "&>");
      } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        op(std::string(1, c));
        ++i_;
      } else if ((c == '<' || c == '>') && peek(1) == '(') {
        word();
      } else if (c == '<' || c == '>') {
        redirect_operator();
      } else if (std::isdigit(static_cast<unsigned char>(c)) && digits_then_redirect()) {
        while (std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        // The descriptor number is dropped: `2>err` becomes a `>` to err. Digits are tested only
        // at the start of a token, so in `a2>err` the 2 stays part of the word a2.
        redirect_operator();
      } else {
        word();
      }
    }
    return std::move(out_);
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  void op(std::string o) { out_.push_back({TokenKind::Op, std::move(o), {}}); }

  // Digits before `<(` or `>(` belong to a word that holds a process substitution, so they do not
  // count as a descriptor.
  bool digits_then_redirect() const {
    std::size_t j = i_;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    return j < s_.size() && (s_[j] == '<' || s_[j] == '>') && !(j + 1 < s_.size() && s_[j + 1] == '(');
  }

  void redirect_operator() {
    // Longest first, as the first match wins: with `>` ahead of `>>`, appending would read as `>`
    // followed by another redirection.
    static constexpr std::string_view kOps[] = {"<<<", "<<-", "<<", "<>", "<&", "<", ">>", ">|", ">&", ">"};
    for (std::string_view o : kOps) {
      if (!starts(o)) continue;
      i_ += o.size();
      redirect(std::string(o));
      return;
    }
  }

  void redirect(std::string o) {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    Token t{TokenKind::Redirect, std::move(o), {}};
    if (i_ < s_.size() && !is_meta(s_[i_])) t.word = read_word();
    if (t.op == "<<" || t.op == "<<-") {
      std::string delimiter;
      // Joining the segments leaves the quotes out, so `<<'EOF'` waits for the line EOF. The body
      // cannot be skipped yet, because the rest of this line still holds commands.
      for (const auto& seg : t.word.segments) delimiter += seg.text;
      here_documents_.push_back({delimiter, t.op == "<<-"});
    }
    out_.push_back(std::move(t));
  }

  void word() { out_.push_back({TokenKind::Word, {}, read_word()}); }

  // The body of each pending here-document, up to its delimiter line: text, not commands.
  void skip_here_documents() {
    // Several here-documents on one line are read in the order of their operators: after `cat <<A
    // <<B` the body of A comes first.
    for (const auto& [delimiter, strip_tabs] : here_documents_) {
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        // The last line may lack a newline, so the cursor is held at the end of the text. A
        // delimiter that does not turn up makes the rest of the text the body.
        i_ = std::min(end + 1, s_.size());
        if (strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == delimiter) break;
      }
    }
    here_documents_.clear();
  }

  // The text inside balanced parentheses that open just before i_; i_ ends after the closing one.
  std::string balanced(char open, char close) {
    // Quoted and escaped parentheses do not count. For `$(echo ")" x)` the cursor starts after
    // `$(`, steps over the quoted one and the result is `echo ")" x`.
    const std::size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        const std::size_t end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
        ++i_;
        continue;
      }
      if (c == open) ++depth;
      if (c == close && --depth == 0) {
        std::string inner(s_.substr(start, i_ - start));
        ++i_;
        return inner;
      }
      ++i_;
    }
    // No closing one was found, so the rest of the text is taken. The jumps above can carry i_
    // past the end; it is set back here.
    i_ = s_.size();
    return std::string(s_.substr(start));
  }

  std::string backtick() {
    std::string inner;
    while (i_ < s_.size() && s_[i_] != '`') {
      // Within backticks a backslash is removed only before a backtick, a backslash or a dollar
      // sign. This turns the escaped backticks of a nested substitution into plain ones, which the
      // next Lexer reads as a substitution again.
      if (s_[i_] == '\\' && i_ + 1 < s_.size() &&
          (s_[i_ + 1] == '`' || s_[i_ + 1] == '\\' || s_[i_ + 1] == '$'))
        ++i_;
      inner.push_back(s_[i_++]);
    }
    if (i_ < s_.size()) ++i_;
    return inner;
  }

  // At a "$": a variable, a substitution or a plain dollar sign.
  void dollar(Word& w) {
    const char next = peek(1);
    if (next == '(' && peek(2) == '(') {
      // Starting after `$((`, balanced closes the inner parenthesis and the test below it the
      // outer one, so `$((1+2))x` goes on at x.
      i_ += 3;
      (void)balanced('(', ')');
      if (i_ < s_.size() && s_[i_] == ')') ++i_;
      w.unknown();
    } else if (next == '(') {
      i_ += 2;
      w.inner.push_back(balanced('(', ')'));
      w.unknown();
    } else if (next == '{') {
      i_ += 2;
      const std::string inside = balanced('{', '}');
      // Only `${NAME}` is a variable that expand can look up; forms such as `${NAME:-x}` or
      // `${#NAME}` depend on more than the name and count as unknown.
      const bool plain = !inside.empty() && is_name_start(inside.front()) &&
                         std::all_of(inside.begin(), inside.end(), is_name_char);
      if (plain)
        w.var(inside);
      else
        w.unknown();
    } else if (is_name_start(next)) {
      ++i_;
      std::string name;
      while (i_ < s_.size() && is_name_char(s_[i_])) name.push_back(s_[i_++]);
      w.var(std::move(name));
    } else if (next != '\0' && (std::isdigit(static_cast<unsigned char>(next)) ||
                                std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
      // Positional and special parameters, such as `$1`, `$?` or `$@`, have no value before the
      // run.
      i_ += 2;
      w.unknown();
    } else {
      ++i_;
      w.text('$');
    }
  }

  Word read_word() {
    Word w;
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '~') {
      // The `~` itself goes into no segment; expand puts the home folder in its place. `~/a` gives
      // an empty tilde_user and the text `/a`, `~user/a` gives user and `/a`.
      w.tilde = true;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '/' && !is_blank(s_[i_]) && !is_meta(s_[i_]) &&
             std::string_view("'\"\\$`").find(s_[i_]) == std::string_view::npos)
        w.tilde_user.push_back(s_[i_++]);
      if (i_ < s_.size() && std::string_view("'\"\\$`").find(s_[i_]) != std::string_view::npos) {
        // "~'x'" is no tilde expansion: the text stays as it is.
        w.tilde = false;
        w.text('~');
        for (char c : w.tilde_user) w.text(c);
        w.tilde_user.clear();
      }
    }
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c)) break;
      if ((c == '<' || c == '>') && peek(1) == '(') {
        i_ += 2;
        // The run replaces `<(cmd)` with a path of its own choosing, so this part is unknown,
        // while the command inside is kept to be walked.
        w.inner.push_back(balanced('(', ')'));
        w.unknown();
        continue;
      }
      if (is_meta(c)) break;
      if (c == '\\') {
        if (peek(1) == '\n') {
          i_ += 2;
          continue;
        }
        w.quoted = true;
        if (i_ + 1 < s_.size()) w.text(s_[i_ + 1]);
        // A backslash that ends the text leaves i_ one past the end. The loops test with `<` and
        // substr cuts its length, so raw still ends at the last character.
        i_ += 2;
      } else if (c == '\'') {
        w.quoted = true;
        const std::size_t end = s_.find('\'', i_ + 1);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        for (std::size_t j = i_ + 1; j < stop; ++j) w.text(s_[j]);
        i_ = std::min(stop + 1, s_.size());
      } else if (c == '"') {
        w.quoted = true;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
          const char d = s_[i_];
          // Within double quotes a backslash escapes only these characters, and before a newline
          // both vanish. `"\$a"` gives `$a`, while `"\d"` keeps its backslash.
          if (d == '\\' && i_ + 1 < s_.size() &&
              std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
            if (s_[i_ + 1] != '\n') w.text(s_[i_ + 1]);
            i_ += 2;
          } else if (d == '$') {
            dollar(w);
          } else if (d == '`') {
            ++i_;
            w.inner.push_back(backtick());
            w.unknown();
          } else {
            w.text(d);
            ++i_;
          }
        }
        if (i_ < s_.size()) ++i_;
      } else if (c == '$' && peek(1) == '\'') {
        // ANSI-C quoting: its escapes are not worked out here, so a text holding one is not known.
        w.quoted = true;
        std::size_t j = i_ + 2;
        bool escaped = false;
        std::string text;
        while (j < s_.size() && s_[j] != '\'') {
          if (s_[j] == '\\') {
            escaped = true;
            ++j;
          }
          if (j < s_.size()) text.push_back(s_[j++]);
        }
        i_ = std::min(j + 1, s_.size());
        // `$'a b'` is the plain text `a b`, while `$'a\tb'` makes the whole word unknown to
        // expand.
        if (escaped)
          w.unknown();
        else
          for (char t : text) w.text(t);
      } else if (c == '$') {
        dollar(w);
      } else if (c == '`') {
        ++i_;
        w.inner.push_back(backtick());
        w.unknown();
      } else if (c == '*' || c == '?' || c == '[') {
        // Only an unquoted pattern character comes here; the branches above store a quoted or
        // escaped one as Text, so `'*'` names a file called `*`.
        w.text(c, Segment::Kind::Glob);
        ++i_;
      } else {
        w.text(c);
        ++i_;
      }
    }
    // raw keeps quotes and escapes as written. The walker compares it with option names and puts
    // it into candidates as the word that raised them.
    w.raw = std::string(s_.substr(start, i_ - start));
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Token> out_;
  std::vector<std::pair<std::string, bool>> here_documents_;
};

// ---- what the words mean at this point of the command ----

struct State {
  // One State is passed by reference along a command line, so a `cd` reaches the commands after
  // it. Subshells and substitutions work on a copy or are restored, so their changes do not leak
  // out.
  std::optional<fs::path> base;  // none: a `cd` to a place only the run knows
  std::optional<fs::path> home;  // none: unknown, or given a value only the run knows
};

struct Expanded {
  std::optional<std::string> text;     // none: depends on the run
  std::optional<std::size_t> glob_at;  // where the first pattern character is
};

// A word is known only as a whole: one part that the run decides leaves text without a value. With
// home /h, `~/a*.c` gives the text `/h/a*.c` and glob_at 4.
Expanded expand(const Word& w, const State& state) {
  Expanded out;
  std::string text;
  if (w.tilde) {
    // `~user` would need the system's list of users, so it is unknown, as is `~` when the home
    // folder is.
    if (!w.tilde_user.empty() || !state.home) return out;
    text = state.home->string();
  }
  for (const Segment& seg : w.segments) {
    switch (seg.kind) {
      case Segment::Kind::Text:
        text += seg.text;
        break;
      case Segment::Kind::Glob:
        if (!out.glob_at) out.glob_at = text.size();
        text += seg.text;
        break;
      case Segment::Kind::Var:
        if (seg.text == "HOME" && state.home) {
          text += state.home->string();
        } else if (seg.text == "PWD" && state.base) {
          text += state.base->string();
        } else {
          // Returning a new Expanded also drops a glob_at set earlier in the word.
          return Expanded{};
        }
        break;
      case Segment::Kind::Unknown:
        return Expanded{};
    }
  }
  out.text = std::move(text);
  return out;
}

// The path a word names (a pattern: the folder it lists); none when the run decides.
std::optional<fs::path> path_of(const Expanded& e, const State& state) {
  // The caller must have checked that e.text has a value. A pattern is cut at its first pattern
  // character and then back to the last slash: with base /w, `src/a*.c` becomes `src/a`, then
  // `src/`, and gives /w/src/. Without a slash before the pattern it is the current folder.
  std::string text = *e.text;
  if (e.glob_at) {
    text.resize(*e.glob_at);
    const std::size_t slash = text.rfind('/');
    text = slash == std::string::npos ? "." : text.substr(0, slash + 1);
  }
  fs::path p(text);
  // lexically_normal works on the text alone: /w/a/../b becomes /w/b without a look at the disk.
  // An absolute path needs no base, so it stays known even after a `cd` to an unknown place.
  if (p.is_absolute()) return p.lexically_normal();
  if (!state.base) return std::nullopt;
  return (*state.base / p).lexically_normal();
}

bool harmless_device(const std::string& text) {
  return text == "/dev/null" || text == "/dev/stdout" || text == "/dev/stderr" || text == "/dev/stdin" ||
         text == "/dev/tty" || text == "/dev/zero" || text == "/dev/random" || text == "/dev/urandom" ||
         text == "/dev/full" || text.starts_with("/dev/fd/");
}

bool is_assignment(const Word& w, std::string* name) {
  // The first segment must be Text, so a word that starts with `$`, `~` or a pattern is no
  // assignment. `A=1` and `A+=1` both give the name A; `=x` and `1A=x` do not pass. name is
  // written only on success.
  if (w.segments.empty() || w.segments.front().kind != Segment::Kind::Text || w.tilde) return false;
  const std::string& t = w.segments.front().text;
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos || eq == 0 || !is_name_start(t.front())) return false;
  std::size_t end = eq;
  if (t[end - 1] == '+') --end;
  if (!std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(end), is_name_char)) return false;
  // The name must be written as it is: `"HOME"=x` is a command word.
  if (w.raw.substr(0, end) != t.substr(0, end)) return false;
  if (name) *name = t.substr(0, end);
  return true;
}

// The value part of an assignment word, as a word of its own.
Word assigned_value(const Word& w) {
  // Only for words that is_assignment accepted: a first Text segment with a `=` is taken for
  // granted. The lexer marks `~` only at the start of a word, so the one after `=` is found here,
  // and `HOME=~/x` becomes a tilde word with the text `/x`. Later segments stay, as the Var in
  // `HOME=$PWD/h`.
  Word v = w;
  v.tilde = false;
  std::string& first = v.segments.front().text;
  first = first.substr(first.find('=') + 1);
  if (first.starts_with("~") && (first.size() == 1 || first[1] == '/')) {
    v.tilde = true;
    first = first.substr(1);
  }
  return v;
}

template <std::size_t N>
bool in(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The lists are compared with the program's file name, so /bin/rm counts as rm. The list that
// holds a word picks its branch in simple_command; a word with no list and no branch of its own
// ends at the checks for any other program.
constexpr std::array<std::string_view, 4> kDeleteWords = {"rm", "rmdir", "unlink", "shred"};
constexpr std::array<std::string_view, 13> kWriteWords = {
    "touch",  "mkdir",   "tee",    "truncate", "chmod",     "chown", "chgrp",
    "chattr", "setfacl", "mkfifo", "mknod",    "fallocate", "split"};
constexpr std::array<std::string_view, 5> kCopyWords = {"cp", "install", "rsync", "ln", "scp"};
constexpr std::array<std::string_view, 15> kArchiveWords = {"tar",  "unzip",  "zip",    "7z",      "7za",
                                                            "gzip", "gunzip", "bzip2",  "bunzip2", "xz",
                                                            "unxz", "zstd",   "unzstd", "patch",   "rar"};
// Words whose arguments are only read: path-like arguments are checked for reading, and they write nowhere.
constexpr std::array<std::string_view, 52> kReadWords = {
    "cat",  "tac",     "less",    "more",     "head",     "tail",      "grep",      "egrep",  "fgrep",
    "rg",   "ag",      "ls",      "ll",       "stat",     "file",      "wc",        "sort",   "uniq",
    "diff", "cmp",     "comm",    "md5sum",   "sha1sum",  "sha256sum", "sha512sum", "cksum",  "xxd",
    "od",   "hexdump", "strings", "readlink", "realpath", "du",        "tree",      "bat",    "jq",
    "yq",   "cut",     "paste",   "nl",       "fold",     "column",    "iconv",     "base64", "test",
    "[",    "[[",      "view",    "zcat",     "lsattr",   "getfacl",   "sha224sum"};
// Words that take text, not paths (their redirections are still checked).
constexpr std::array<std::string_view, 27> kTextWords = {
    "echo", "printf",   "true",    "false", "pwd",    "sleep", "date",  "whoami", "which",
    "type", "basename", "dirname", "exit",  "return", "shift", "set",   "read",   "wait",
    "kill", "jobs",     "trap",    ":",     "alias",  "hash",  "umask", "id",     "uname"};
// These run the command that follows them, so simple_command steps over them and their options to
// find the program to judge.
constexpr std::array<std::string_view, 15> kWrapperWords = {
    "sudo", "doas",   "env",     "nohup",  "nice",   "time",     "command", "builtin",
    "exec", "stdbuf", "timeout", "ionice", "setsid", "unbuffer", "chrt"};
constexpr std::array<std::string_view, 8> kShellWords = {"bash", "sh",   "zsh",     "dash",
                                                         "ksh",  "mksh", "busybox", "fish"};
constexpr std::array<std::string_view, 13> kReservedWords = {
    "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "function"};

// The flag that makes an interpreter run the code that follows it on the command line.
bool runs_inline_code(std::string_view program, std::string_view flag) {
  // The flag may close a cluster of short options: `python3 -Ic` counts here and `perl -ne` below,
  // while names with two dashes are left out of that test.
  if (program.starts_with("python") || program == "pypy" || program == "pypy3")
    return flag == "-c" || (flag.starts_with("-") && !flag.starts_with("--") && flag.ends_with("c"));
  if (program == "perl" || program == "ruby")
    return flag == "-e" || flag == "-E" ||
           (flag.starts_with("-") && !flag.starts_with("--") && flag.ends_with("e"));
  if (program == "node" || program == "nodejs" || program == "deno" || program == "bun")
    return flag == "-e" || flag == "--eval" || flag == "-p" || flag == "--print" ||
           (program == "deno" && flag == "eval");
  if (program == "php") return flag == "-r";
  if (program == "lua" || program == "Rscript" || program == "osascript" || program == "tclsh")
    return flag == "-e";
  if (program == "pwsh" || program == "powershell")
    return flag == "-c" || flag == "-command" || flag == "-Command";
  return false;
}

// Takes a command line apart and appends what it finds to out_. command() splits at operators and
// keeps the subshell states, simple_command() judges one command, and add() and add_if_path_like()
// turn words into candidates. start_ stays the first folder throughout, and base_write() compares
// the moving base with it.
class Walker {
 public:
  Walker(std::vector<BashPathCandidate>& out, fs::path start) : out_(out), start_(std::move(start)) {}

  void command(std::string_view text, State& state, int depth) {
    // The whole command line runs at depth 0, and each substitution, `eval` or `sh -c` adds one.
    // Depths 0 to 8 are walked; the ninth nested level is reported as one unknown write, which
    // also bounds the recursion.
    if (depth > 8) {  // substitutions nested deeper than any real command: judged as unknown
      unknown(std::string(text), PathAccessOp::Write);
      return;
    }
    std::vector<Token> tokens = Lexer(text).run();
    // The stack gives `( )` its scope. With base /w, `(cd a; ls); rm x` saves /w at `(`, moves to
    // /w/a for ls and takes /w back at `)`, so x is /w/x. A `)` without a saved state, as after a
    // case pattern, changes nothing.
    std::vector<State> saved;  // the state at each open subshell
    std::size_t i = 0;
    std::string previous_op;
    while (i < tokens.size()) {
      if (tokens[i].kind == TokenKind::Op) {
        const std::string& o = tokens[i].op;
        if (o == "(") saved.push_back(state);
        if (o == ")" && !saved.empty()) {
          state = saved.back();
          saved.pop_back();
        }
        previous_op = o;
        ++i;
        continue;
      }
      std::vector<const Token*> simple;
      while (i < tokens.size() && tokens[i].kind != TokenKind::Op) simple.push_back(&tokens[i++]);
      // The operators on both sides go along because the `cd` branch needs them to tell whether
      // its move reaches the next command. At the end of the text the next one is empty.
      const std::string next_op = i < tokens.size() ? tokens[i].op : "";
      simple_command(simple, state, depth, previous_op, next_op);
    }
  }

 private:
  // A candidate without a path tells the caller that something may be touched but not where; word
  // says what raised it.
  void unknown(std::string word, PathAccessOp access) {
    out_.push_back({std::nullopt, access, std::move(word)});
  }

  // A word in a place where it names a file.
  void add(const Word& w, PathAccessOp access, const State& state) {
    const Expanded e = expand(w, state);
    if (!e.text) {
      unknown(w.raw, access);
      return;
    }
    // An empty word, as from `""` or a redirection without a target, names no file.
    if (e.text->empty() || harmless_device(*e.text)) return;
    if (auto p = path_of(e, state))
      out_.push_back({std::move(*p), access, w.raw});
    else
      unknown(w.raw, access);
  }

  // A word of a program this check does not know: checked for reading when it looks like a path.
  void add_if_path_like(const Word& w, const State& state) {
    const Expanded e = expand(w, state);
    if (!e.text) {
      if (w.raw.find('/') != std::string::npos) unknown(w.raw, PathAccessOp::Read);
      return;
    }
    const std::string& t = *e.text;
    if (t.empty() || t.front() == '-' || t.find("://") != std::string::npos || harmless_device(t)) return;
    // A bare word, such as `all` in `make all`, may be a name of any sort and is passed over;
    // `./all`, `.` and words with a slash or a tilde go on.
    if (t.find('/') == std::string::npos && !w.tilde && t != "." && t != "..") return;
    // host:path of a copy to another machine, and key=value options, name no local file.
    const std::size_t colon = t.find(':'), slash = t.find('/');
    // npos is larger than any index, so a missing slash counts as coming after the colon.
    // `host:/x` has its colon at 4 and its slash at 5 and is dropped; `./a:b` has its slash at 1
    // and is kept.
    if (colon != std::string::npos && colon < slash) return;
    if (auto p = path_of(e, state)) out_.push_back({std::move(*p), PathAccessOp::Read, w.raw});
  }

  // The value is expanded before home changes, so `HOME=$HOME/x` with home /h gives /h/x. A value
  // that is unknown or holds a pattern leaves home unknown, and later `~` and `$HOME` with it.
  void set_home(const Word& value, State& state) {
    const Expanded e = expand(value, state);
    if (!e.text || e.glob_at) {
      state.home.reset();
      return;
    }
    state.home = path_of(e, state);
  }

  void simple_command(const std::vector<const Token*>& tokens, State& state, int depth,
                      const std::string& previous_op, const std::string& next_op) {
    // Substitutions run first, each in a subshell of its own.
    for (const Token* t : tokens) {
      for (const std::string& inner : t->word.inner) {
        State copy = state;
        command(inner, copy, depth + 1);
      }
    }
    std::vector<const Word*> words;
    for (const Token* t : tokens) {
      if (t->kind == TokenKind::Word) {
        words.push_back(&t->word);
        continue;
      }
      const std::string& o = t->op;
      // The word after these is a delimiter or input text, not a file name.
      if (o == "<<" || o == "<<-" || o == "<<<") continue;
      // Redirections are resolved before the program's own branch, so in `cd d > log` the log
      // belongs to the folder before the move. `2>&1` has the target 1 and is skipped; `>&log`
      // names a file and counts as a write.
      const Expanded target = expand(t->word, state);
      if ((o == ">&" || o == "<&") && target.text &&
          (*target.text == "-" || std::all_of(target.text->begin(), target.text->end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          })))
        continue;  // a descriptor copied or closed, no file
      // `<>` opens a file for reading and writing, so it counts as a write along with the output
      // operators.
      add(t->word, o == "<" || o == "<&" ? PathAccessOp::Read : PathAccessOp::Write, state);
    }

    // In `if ! rm x` the words `if` and `!` are passed and rm is judged. raw is compared, so a
    // quoted `"if"` is an ordinary command word, as in bash.
    std::size_t i = 0;
    while (i < words.size() && in(words[i]->raw, kReservedWords)) ++i;
    if (i < words.size() && (words[i]->raw == "for" || words[i]->raw == "select" || words[i]->raw == "case" ||
                             words[i]->raw == "in" || words[i]->raw == "esac"))
      return;  // a loop's list or a case's patterns: words, not files
    std::string name;
    while (i < words.size() && is_assignment(*words[i], &name)) {
      // HOME is the one assigned variable that is followed. Another one, as in `D=/x`, leaves `$D`
      // unknown to expand.
      if (name == "HOME") set_home(assigned_value(*words[i]), state);
      ++i;
    }
    if (i >= words.size()) return;

    // The program, past the words that only run the next one.
    std::string program;
    // i is in range at the start of each round. `sudo env A=1 timeout 5 rm x` passes sudo, then
    // env with its assignment, then timeout with its duration, and stops at rm. A wrapper with
    // nothing after it ends the command without a program.
    for (;;) {
      const Expanded e = expand(*words[i], state);
      if (!e.text) {
        // A program named by a variable or a substitution: what it touches cannot be told.
        unknown(words[i]->raw, PathAccessOp::Write);
        return;
      }
      program = fs::path(*e.text).filename().string();
      if (!in(program, kWrapperWords)) break;
      ++i;
      const bool timeout = program == "timeout";
      bool duration_taken = false;
      while (i < words.size()) {
        const std::string& r = words[i]->raw;
        if (r.starts_with("-")) {
          ++i;
        } else if (program == "env" && is_assignment(*words[i], &name)) {
          if (name == "HOME") set_home(assigned_value(*words[i]), state);
          ++i;
        } else if (timeout && !duration_taken) {
          duration_taken = true;
          ++i;
        } else {
          break;
        }
      }
      if (i >= words.size()) return;
    }
    const std::vector<const Word*> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());

    // The operands: arguments that are not options (everything after "--").
    auto operands = [&args] {
      // `rm -f -- -x` gives -x. A lone `-` and a quoted `"-x"` are kept as well. The pointers lead
      // into the tokens held by command(), so they are valid only while that call lasts.
      std::vector<const Word*> out;
      bool options = true;
      for (const Word* w : args) {
        if (options && w->raw == "--") {
          options = false;
          continue;
        }
        if (options && w->raw.size() > 1 && w->raw.front() == '-' && !w->quoted) continue;
        out.push_back(w);
      }
      return out;
    };

    if (program == "cd" || program == "pushd") {
      const auto targets = operands();
      // No value stands for an unknown folder, and it stays that way for `cd -`, an unknown word
      // or a pattern. `cd` without an operand goes to the home folder.
      std::optional<fs::path> moved;
      if (targets.empty()) {
        moved = state.home;
      } else if (targets.front()->raw != "-") {
        const Expanded e = expand(*targets.front(), state);
        if (e.text && !e.glob_at) moved = path_of(e, state);
      }
      // A `cd` whose effect the next command may not share (a pipeline's part, a background job, the
      // branch taken only when it failed) leaves the folder unknown.
      const bool uncertain = next_op == "||" || next_op == "|" || next_op == "|&" || next_op == "&" ||
                             previous_op == "|" || previous_op == "|&" || previous_op == "||";
      // A `cd` to the folder the shell is already in changes nothing, so even an uncertain one
      // keeps the base. With base /w, `cd /w | ls` leaves /w, while `cd /tmp | ls` leaves it
      // unknown.
      if (uncertain && moved != state.base) moved.reset();
      state.base = moved;
      return;
    }
    if (program == "popd") {
      // The folder stack that pushd fills is not kept here, so where popd leads is unknown.
      state.base.reset();
      return;
    }
    if (program == "unset") {
      for (const Word* w : args)
        if (w->raw == "HOME") state.home.reset();
      return;
    }
    if (program == "export" || program == "declare" || program == "typeset" || program == "local" ||
        program == "readonly") {
      for (const Word* w : args)
        if (is_assignment(*w, &name) && name == "HOME") set_home(assigned_value(*w), state);
      return;
    }
    if (in(program, kTextWords)) return;

    // `bash -lc` counts like `bash -c`, since the flag may close a cluster. A shell started on a
    // script file has no such flag and goes on to the checks for any other program.
    if (program == "eval" ||
        ((in(program, kShellWords)) && std::any_of(args.begin(), args.end(), [](const Word* w) {
           return w->raw == "-c" ||
                  (w->raw.starts_with("-") && !w->raw.starts_with("--") && w->raw.ends_with("c"));
         }))) {
      // Shell code given as text: read as a command when it is literal, else unknown.
      std::string code;
      bool literal = true;
      bool seen_flag = program == "eval";
      for (const Word* w : args) {
        if (!seen_flag) {
          if (w->raw == "-c" ||
              (w->raw.starts_with("-") && !w->raw.starts_with("--") && w->raw.ends_with("c")))
            seen_flag = true;
          continue;
        }
        // eval joins its words with spaces and reads the result again: `eval rm 'a b'` becomes `rm
        // a b` with two operands. For `bash -c 'rm x' y` only `rm x` is taken.
        const Expanded e = expand(*w, state);
        if (!e.text)
          literal = false;
        else
          code += (code.empty() ? "" : " ") + *e.text;
        if (program != "eval") break;  // the script is the word after -c; the rest are its arguments
      }
      if (!literal) {
        unknown(program + " " + code, PathAccessOp::Write);
        return;
      }
      // eval runs in the current shell, so its `cd` and HOME must last. Another shell gets a copy,
      // and `bash -c 'cd a'` leaves the folder here as it was.
      if (program == "eval") {
        command(code, state, depth + 1);
      } else {
        State copy = state;
        command(code, copy, depth + 1);
      }
      return;
    }
    // Code in another language is not read, so it is reported as one unknown write. This stands
    // before the sed and perl branch: `perl -pi -e CODE f` ends here, and only perl without inline
    // code gets to the in-place test.
    for (const Word* w : args) {
      if (runs_inline_code(program, w->raw)) {
        unknown(program + " " + w->raw, PathAccessOp::Write);
        return;
      }
    }
    if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk") {
      const auto ops = operands();
      if (!ops.empty()) {
        // The first operand is taken as the awk program. Its text is searched and not parsed, so a
        // comparison such as `$1 > 3` is reported as an unknown write just like output to a file.
        // Without such a sign the other operands are files to read.
        const Expanded e = expand(*ops.front(), state);
        if (!e.text || e.text->find('>') != std::string::npos || e.text->find('|') != std::string::npos ||
            e.text->find("system") != std::string::npos) {
          unknown(program + " " + ops.front()->raw, PathAccessOp::Write);
          return;
        }
        for (std::size_t k = 1; k < ops.size(); ++k) add(*ops[k], PathAccessOp::Read, state);
      }
      return;
    }
    if (program == "xargs") {
      // The command it runs gets its operands from the input: only its access is known.
      for (const Word* w : args) {
        // The first argument that is no option is taken as the command. `xargs rm` gives an
        // unknown delete, `xargs cat` gives nothing, and a word in none of the three lists gives
        // an unknown write.
        if (w->raw.starts_with("-")) continue;
        const std::string word = fs::path(w->raw).filename().string();
        if (in(word, kDeleteWords))
          unknown(w->raw, PathAccessOp::Delete);
        else if (!in(word, kReadWords) && !in(word, kTextWords))
          unknown(w->raw, PathAccessOp::Write);
        break;
      }
      return;
    }
    if (program == "find") {
      // Arguments up to the first option, `(` or `!` are start folders, the rest is the
      // expression. The start folders are reported only after the loop, because a `-delete` at the
      // very end changes their access: `find src -name x -delete` makes src a delete.
      bool deletes = false, runs = false;
      std::vector<const Word*> starts;
      bool expression = false;
      for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& r = args[k]->raw;
        if (!expression && (r.starts_with("-") || r == "(" || r == "!" || r == "\\(")) expression = true;
        if (!expression) {
          starts.push_back(args[k]);
          continue;
        }
        if (r == "-delete") deletes = true;
        if (r == "-exec" || r == "-execdir" || r == "-ok" || r == "-okdir") runs = true;
        if ((r == "-fprint" || r == "-fprint0" || r == "-fprintf" || r == "-fls") && k + 1 < args.size())
          add(*args[k + 1], PathAccessOp::Write, state);
      }
      // No start folder ahead of the expression means the current one.
      if (starts.empty()) {
        if (state.base)
          out_.push_back({*state.base, deletes ? PathAccessOp::Delete : PathAccessOp::Read, "."});
        else
          unknown(".", PathAccessOp::Read);
      }
      for (const Word* w : starts) add(*w, deletes ? PathAccessOp::Delete : PathAccessOp::Read, state);
      // The command behind `-exec` is not followed, so it adds an unknown write beside the start
      // folders.
      if (runs) unknown("find -exec", PathAccessOp::Write);
      return;
    }
    if (program == "dd") {
      for (const Word* w : args) {
        if (w->segments.empty() || w->segments.front().kind != Segment::Kind::Text) continue;
        const std::string& t = w->segments.front().text;
        if (!t.starts_with("if=") && !t.starts_with("of=")) continue;
        // The copy loses its three-character prefix and keeps its later segments, so `of=$HOME/x`
        // still expands the variable. t refers to the original word, so its prefix can still be
        // tested after the cut.
        Word v = *w;
        v.segments.front().text = t.substr(3);
        add(v, t.starts_with("if=") ? PathAccessOp::Read : PathAccessOp::Write, state);
      }
      return;
    }
    if (program == "sed" || program == "perl") {
      // Editing in place writes the operands. Otherwise the output goes elsewhere and the operands
      // are at most read; the first may be a script and not a file, hence the test for path-like
      // words.
      const bool in_place = std::any_of(args.begin(), args.end(), [](const Word* w) {
        return w->raw.starts_with("-i") || w->raw.starts_with("--in-place") || w->raw == "-pi";
      });
      for (const Word* w : operands()) {
        if (in_place)
          add(*w, PathAccessOp::Write, state);
        else
          add_if_path_like(*w, state);
      }
      return;
    }
    if (program == "curl" || program == "wget") {
      // The output name comes in three forms: as the next argument (`-o FILE`), after a `=`
      // (`--output=FILE`) or glued to the short option (`-oFILE`).
      for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& r = args[k]->raw;
        // Short options cluster ("-sSLo FILE"): the one that takes the name may close the cluster.
        const bool cluster = r.size() > 2 && r[0] == '-' && r[1] != '-' &&
                             std::all_of(r.begin() + 1, r.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        const char last = cluster ? r.back() : '\0';
        const bool output = r == "-o" || r == "--output" || (r == "-O" && program == "wget") || r == "-P" ||
                            r == "--output-document" || r == "--directory-prefix" || last == 'o' ||
                            (program == "wget" && (last == 'O' || last == 'P'));
        // The step of k passes the name, so the next round does not take it for an option.
        if (output && k + 1 < args.size()) {
          add(*args[++k], PathAccessOp::Write, state);
        } else if (r.starts_with("--output=") || r.starts_with("--output-document=")) {
          Word v = *args[k];
          v.segments.front().text = v.segments.front().text.substr(v.segments.front().text.find('=') + 1);
          add(v, PathAccessOp::Write, state);
        } else if (r.size() > 2 && r[0] == '-' && r[1] != '-' && !args[k]->segments.empty()) {
          // The name glued to its option, alone or closing a cluster ("-oFILE", "-sSoFILE").
          const std::string& front = args[k]->segments.front().text;
          // In `-sSoFILE` the `o` is at index 3, and the text from index 4 on is the name. raw can
          // be longer than the first segment, as in `-o$HOME/x`, so the index is checked against
          // both; there the first segment is cut to nothing and the variable gives the name.
          for (std::size_t i = 1; i < r.size() && i < front.size(); ++i) {
            const char c = r[i];
            if (!std::isalpha(static_cast<unsigned char>(c))) break;
            if (c != 'o' && !(program == "wget" && (c == 'O' || c == 'P'))) continue;
            if (i + 1 < r.size()) {
              Word v = *args[k];
              v.segments.front().text = front.substr(i + 1);
              add(v, PathAccessOp::Write, state);
            }
            break;
          }
        }
      }
      base_write(state);  // a download without a name goes to the folder it runs in
      return;
    }

    if (in(program, kDeleteWords)) {
      for (const Word* w : operands()) add(*w, PathAccessOp::Delete, state);
      return;
    }
    if (in(program, kWriteWords)) {
      auto ops = operands();
      // The mode or owner that these take first is no file.
      const bool first_is_setting = program == "chmod" || program == "chown" || program == "chgrp" ||
                                    program == "chattr" || program == "setfacl";
      // `chmod 644 f` starts at index 1 and reports f alone; `touch a b` starts at 0 and reports
      // both.
      for (std::size_t k = first_is_setting ? 1 : 0; k < ops.size(); ++k)
        add(*ops[k], PathAccessOp::Write, state);
      return;
    }
    if (in(program, kCopyWords) || program == "mv") {
      auto ops = operands();
      // "-t DIR" / "--target-directory=DIR" names the destination; every operand is then a source.
      std::optional<Word> target;
      for (std::size_t k = 0; k < args.size(); ++k) {
        if ((args[k]->raw == "-t" || args[k]->raw == "--target-directory") && k + 1 < args.size()) {
          target = *args[k + 1];
          // operands() drops `-t` but keeps the folder after it, which would then count as a
          // source. Both lists point to the same words, so comparing pointers removes exactly this
          // one, even if a source has the same text.
          ops.erase(std::remove(ops.begin(), ops.end(), args[k + 1]), ops.end());
        }
      }
      // Without a named destination the last operand is it: `cp a b d` reads a and b and writes d.
      // For mv the sources disappear from their place, so they count as deletes.
      if (!target && !ops.empty()) {
        target = *ops.back();
        ops.pop_back();
      }
      for (const Word* w : ops) add(*w, program == "mv" ? PathAccessOp::Delete : PathAccessOp::Read, state);
      if (target) add(*target, PathAccessOp::Write, state);
      return;
    }
    if (in(program, kArchiveWords)) {
      // Whether the command packs, lists or unpacks is not worked out, so `tar -tf a.tgz` reports
      // a.tgz as a write too.
      for (const Word* w : operands()) add(*w, PathAccessOp::Write, state);
      for (std::size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k]->raw == "-C" || args[k]->raw == "-d") add(*args[k + 1], PathAccessOp::Write, state);
      // Unpacking can write into the current folder without naming it on the command line.
      base_write(state);
      return;
    }
    if (in(program, kReadWords)) {
      for (const Word* w : operands()) {
        // A read word's operand is a file even when bare; a pattern or expression that is no file only
        // reads nothing.
        if (program == "grep" || program == "egrep" || program == "fgrep" || program == "rg" ||
            program == "ag" || program == "jq" || program == "yq" || program == "test" || program == "[" ||
            program == "[[")
          add_if_path_like(*w, state);
        else
          add(*w, PathAccessOp::Read, state);
      }
      return;
    }
    // "git init DIR" and "git clone URL DIR" make DIR.
    if (program == "git") {
      const auto ops = operands();
      if (!ops.empty() && (ops.front()->raw == "init" || ops.front()->raw == "clone")) {
        // Counted with the subcommand at index 0: init has its folder at 1, clone has the source
        // at 1 and the folder at 2. There is no return, so git goes through the checks below as
        // well, and `git init ./d` reports ./d as a write and again as a read.
        const std::size_t at = ops.front()->raw == "init" ? 1 : 2;
        if (ops.size() > at) add(*ops[at], PathAccessOp::Write, state);
      }
    }
    // Any other program: what looks like a path is checked for reading, and a program run away from the
    // folder the command started in may write where it runs.
    for (const Word* w : args) add_if_path_like(*w, state);
    base_write(state);
  }

  // Reports the current folder as written, but only once the command has left start_. With start
  // /w, `make` adds nothing here, `cd /tmp && make` adds a write to /tmp, and an unknown folder
  // adds an unknown write.
  void base_write(const State& state) {
    if (!state.base) {
      unknown(".", PathAccessOp::Write);
      return;
    }
    if (*state.base != start_) out_.push_back({*state.base, PathAccessOp::Write, "."});
  }

  // The caller's list, held by reference: it must outlive the Walker, and nested calls append to
  // the same one.
  std::vector<BashPathCandidate>& out_;
  fs::path start_;
};

}  // namespace
}  // namespace bash_words

std::vector<BashPathCandidate> bash_command_path_candidates(std::string_view command, const fs::path& base,
                                                            const std::optional<fs::path>& home) {
  std::vector<BashPathCandidate> out;
  // The same normalised path serves as the first base and as start_, so base_write finds them
  // equal until a `cd`. The comparison is by text: /w/./x and /w/x would differ.
  const fs::path start = base.lexically_normal();
  // Without a home folder, words with `~` or `$HOME` stay unknown until the command assigns HOME a
  // known value.
  bash_words::State state{start, home ? std::optional(home->lexically_normal()) : std::nullopt};
  // Candidates come out in the order they are found, with the contents of a command's
  // substitutions ahead of its own words. Repeated paths are kept.
  bash_words::Walker(out, start).command(command, state, 0);
  return out;
}

}  // namespace tarvo::runtime::tools::builtin
