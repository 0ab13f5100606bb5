# bash completion for quorvalinctl
# Install as /usr/share/bash-completion/completions/quorvalinctl.

_quorvalinctl() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      check | plan | status | metrics)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  case $prev in
    --config | --state | --env-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --textfile)
      COMPREPLY=($(compgen -f -X '!*.prom' -- "$cur") $(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --root)
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --warn | --crit | --stale)
      return
      ;;
  esac

  local options
  case $command in
    "") COMPREPLY=($(compgen -W "check plan status metrics --help --version" -- "$cur")); return ;;
    check) options="--config --json --units --root --help" ;;
    plan) options="--config --state --env-file --json --detailed-exitcode --help" ;;
    status) options="--config --state --json --warn --crit --stale --no-probe --help" ;;
    metrics) options="--config --state --textfile --json --no-probe --help" ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -F _quorvalinctl quorvalinctl
