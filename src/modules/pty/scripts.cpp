// The shell-integration start-up files, written into the integration folder
// whenever the copy there differs.
#include <string>
#include <string_view>

#include "modules/pty/shell_init.h"

namespace kelto::pty {
namespace {

// The zsh files stand in for the user's files of the same name, found in
// KELTO_USER_ZDOTDIR or else HOME, and source them.
std::string source_users(std::string_view file) {
    // For ".zshrc" the text sources "$dir/.zshrc" only if it is a regular file, where dir is
    // KELTO_USER_ZDOTDIR when set and non-empty, else HOME. The helper variable is then unset so
    // it does not stay in the user's shell.
    std::string f(file);
    return "if [[ -n \"${KELTO_USER_ZDOTDIR:-}\" ]]; then\n"
           "  _kelto_user_zdotdir=\"$KELTO_USER_ZDOTDIR\"\n"
           "else\n"
           "  _kelto_user_zdotdir=\"$HOME\"\n"
           "fi\n"
           "if [[ -f \"$_kelto_user_zdotdir/" + f + "\" ]]; then\n"
           "  source \"$_kelto_user_zdotdir/" + f + "\"\n"
           "fi\n"
           "unset _kelto_user_zdotdir\n";
}

// zsh carries the status of its last start-up file into the first prompt;
// ":" makes it 0 whether or not the user's file existed or failed.
std::string zsh_wrapper(std::string_view label, std::string_view file) {
    // Two comment lines, the sourcing text from source_users, then a final ":" so the file's
    // status is 0.
    return "# kelto-shell-integration (" + std::string(label) + ")\n"
           "# ZDOTDIR points here; this file only sources the user's own " + std::string(file) + ".\n" +
           source_users(file) + ":\n";
}

// It is followed by the sourcing of the user's .zshrc and then the hooks, in that order, so the
// user's PS1 exists before the first _kelto_precmd prefixes it.
constexpr std::string_view kZshrcHeader = R"KELTO(# kelto-shell-integration (zshrc)
# Sources the user's own .zshrc, then reports prompts, commands, their exit
# statuses and the working directory with OSC 133 and OSC 7.
)KELTO";

// After the user's .zshrc: the hooks.
constexpr std::string_view kZshrcHooks = R"KELTO(
# Not exported: every nested zsh installs its own hooks, once.
if [[ -z "${__KELTO_HOOKS_LOADED:-}" ]]; then
  __KELTO_HOOKS_LOADED=1
  autoload -Uz add-zsh-hook 2>/dev/null

  _kelto_urlencode() {
    emulate -L zsh
    setopt localoptions nomultibyte
    local LC_ALL=C
    local _kelto_s="${1:-}" _kelto_out="" _kelto_c
    local -i _kelto_i
    for (( _kelto_i = 1; _kelto_i <= ${#_kelto_s}; _kelto_i++ )); do
      _kelto_c="${_kelto_s[_kelto_i]}"
      case "$_kelto_c" in
        [A-Za-z0-9/._~-]) _kelto_out+="$_kelto_c" ;;
        *) _kelto_out+="%${(l:2::0:)$(( [##16] #_kelto_c ))}" ;;
      esac
    done
    print -rn -- "$_kelto_out"
  }

  _kelto_precmd() {
    local _kelto_ret=$?
    printf '\e]133;D;%s\e\\' "$_kelto_ret"
    printf '\e]7;file://%s%s\e\\' "${HOST:-}" "$(_kelto_urlencode "$PWD")"
    # Put back after a prompt framework rebuilt PS1.
    if [[ "${PS1:-}" != *$'\e]133;B\e\\'* ]]; then
      PS1=$'%{\e]133;B\e\\%}'"${PS1:-}"
    fi
    printf '\e]133;A\e\\'
  }

  _kelto_preexec() {
    printf '\e]133;C\e\\'
  }

  if (( ${+functions[add-zsh-hook]} )); then
    add-zsh-hook precmd _kelto_precmd
    add-zsh-hook preexec _kelto_preexec
  fi

)KELTO";

// The login files follow bash's own login search: /etc/profile, then the first found of
// .bash_profile, .bash_login and .profile, then .bashrc. Unlike the zsh hook, the 133;B mark is
// added to PS1 only once, tracked by __KELTO_PS1_INJECTED. The PROMPT_COMMAND case test keeps
// _kelto_precmd from being added twice. The URL encoder keeps letters, digits and /._~- and writes
// each other byte as %XX under LC_ALL=C, so "/a b" becomes "/a%20b".
constexpr std::string_view kBashrc = R"KELTO(# kelto-shell-integration (bashrc)
# Read through --rcfile by an interactive shell that is not a login shell:
# performs the login start-up itself, then reports prompts, commands, their
# exit statuses and the working directory with OSC 133 and OSC 7.
if [ -z "${__KELTO_HOOKS_LOADED:-}" ]; then
  __KELTO_HOOKS_LOADED=1

  if [ -f /etc/profile ]; then . /etc/profile; fi
  if [ -f /etc/bashrc ]; then . /etc/bashrc; fi
  if [ -f "$HOME/.bash_profile" ]; then
    . "$HOME/.bash_profile"
  elif [ -f "$HOME/.bash_login" ]; then
    . "$HOME/.bash_login"
  elif [ -f "$HOME/.profile" ]; then
    . "$HOME/.profile"
  fi
  if [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi

  _kelto_urlencode() {
    local LC_ALL=C
    local _kelto_s="${1:-}" _kelto_out="" _kelto_c _kelto_i
    for (( _kelto_i = 0; _kelto_i < ${#_kelto_s}; _kelto_i++ )); do
      _kelto_c="${_kelto_s:_kelto_i:1}"
      case "$_kelto_c" in
        [A-Za-z0-9/._~-]) _kelto_out+="$_kelto_c" ;;
        *) printf -v _kelto_c '%%%02X' "'$_kelto_c"; _kelto_out+="$_kelto_c" ;;
      esac
    done
    printf '%s' "$_kelto_out"
  }

  _kelto_precmd() {
    local _kelto_ret=$?
    local _kelto_host="${HOSTNAME:-}"
    if [ -z "$_kelto_host" ]; then _kelto_host="$(uname -n 2>/dev/null)"; fi
    printf '\e]133;D;%s\e\\' "$_kelto_ret"
    printf '\e]7;file://%s%s\e\\' "$_kelto_host" "$(_kelto_urlencode "$PWD")"
    if [ -z "${__KELTO_PS1_INJECTED:-}" ]; then
      PS1=$'\\[\e]133;B\e\\\\\\]'"${PS1:-}"
      __KELTO_PS1_INJECTED=1
    fi
    printf '\e]133;A\e\\'
  }

  case ":${PROMPT_COMMAND:-}:" in
    *:_kelto_precmd:*) ;;
    *) PROMPT_COMMAND="_kelto_precmd${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
  esac

  # PS0 is expanded just before a command runs (bash 4.4 and newer); older
  # versions get no command-start mark rather than a DEBUG trap that would
  # replace the user's own.
  if (( BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4) )); then
    PS0=$'\\[\e]133;C\e\\\\\\]'"${PS0:-}"
  fi

)KELTO";

// The end of the zsh and bash hooks, the same in both: `kelto_open` asks
// the host to open a file in an editor tab; then one first report.
constexpr std::string_view kKeltoOpen = R"KELTO(  kelto_open() {
    local _kelto_f="${1:-}"
    if [ -z "$_kelto_f" ]; then
      printf 'usage: kelto_open <file>\n' >&2
      return 1
    fi
    case "$_kelto_f" in
      /*) ;;
      *) _kelto_f="$PWD/$_kelto_f" ;;
    esac
    if [ ! -f "$_kelto_f" ]; then
      printf 'kelto_open: not a file: %s\n' "$_kelto_f" >&2
      return 1
    fi
    printf '\e]8888;file=%s\e\\' "$(_kelto_urlencode "$_kelto_f")"
  }
  alias tp=kelto_open

  _kelto_precmd
fi
:
)KELTO";

constexpr std::string_view kFish = R"KELTO(# kelto-shell-integration (fish)
# Sourced through --init-command after the user's own configuration: wraps
# the prompt to report prompts, commands, their exit statuses and the
# working directory with OSC 133 and OSC 7.
if set -q __KELTO_HOOKS_LOADED
    exit 0
end
set -g __KELTO_HOOKS_LOADED 1

function __kelto_urlencode_path
    set -l __kelto_out
    for __kelto_seg in (string split -- / $argv[1])
        if test -n "$__kelto_seg"
            set -a __kelto_out (string escape --style=url -- $__kelto_seg)
        else
            set -a __kelto_out ''
        end
    end
    string join -- / $__kelto_out
end

function __kelto_restore_status
    return $argv[1]
end

if functions -q fish_prompt
    functions -c fish_prompt __kelto_user_prompt
end

function fish_prompt
    set -l __kelto_status $status
    printf '\e]133;D;%d\e\\\\' $__kelto_status
    set -l __kelto_host
    if command -sq hostname
        set __kelto_host (hostname 2>/dev/null)
    end
    if test -z "$__kelto_host"
        set __kelto_host localhost
    end
    printf '\e]7;file://%s%s\e\\\\' $__kelto_host (__kelto_urlencode_path $PWD)
    printf '\e]133;A\e\\\\'
    if functions -q __kelto_user_prompt
        # The user's prompt sees the status of the command before it.
        __kelto_restore_status $__kelto_status
        __kelto_user_prompt
    else
        printf '%s > ' (prompt_pwd)
    end
    printf '\e]133;B\e\\\\'
end

function __kelto_preexec --on-event fish_preexec
    printf '\e]133;C\e\\\\'
end
)KELTO";

}  // namespace

// The statics are built once, on the first call; C++ makes that initialisation thread-safe. The
// returned views stay valid for the whole program. The zshrc and bashrc texts must end with
// kKeltoOpen, whose closing fi closes the guard opened in the hooks. An unknown name gives an
// empty view.
std::string_view integration_script(std::string_view name) {
    static const std::string zshenv = zsh_wrapper("zshenv", ".zshenv");
    static const std::string zprofile = zsh_wrapper("zprofile", ".zprofile");
    static const std::string zlogin = zsh_wrapper("zlogin", ".zlogin");
    static const std::string zshrc =
        std::string(kZshrcHeader) + source_users(".zshrc") + std::string(kZshrcHooks) + std::string(kKeltoOpen);
    static const std::string bashrc = std::string(kBashrc) + std::string(kKeltoOpen);
    if (name == "zsh/.zshenv") return zshenv;
    if (name == "zsh/.zprofile") return zprofile;
    if (name == "zsh/.zshrc") return zshrc;
    if (name == "zsh/.zlogin") return zlogin;
    if (name == "bash/bashrc") return bashrc;
    if (name == "fish/init.fish") return kFish;
    return {};
}

}  // namespace kelto::pty
