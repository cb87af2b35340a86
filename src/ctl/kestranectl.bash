# bash completion for kestranectl: subcommands, their options, status values, and the ids of
# the newest tasks, asked of the live service (at most 100; nothing when it does not answer).
_kestranectl_task_ids() {
  local socket=() i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --socket) socket=(--socket "${COMP_WORDS[i + 1]}") ;;
      --socket=*) socket=("${COMP_WORDS[i]}") ;;
    esac
  done
  kestranectl "${socket[@]}" list --limit 100 2>/dev/null | awk 'NR > 1 { print $1 }'
}

_kestranectl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local global="--socket --json --utc --absolute --help --version"
  local commands="list show logs submit wait watch stop retry stop-process pause resume health"
  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --socket) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $prev in
    --socket | --stdin) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --status | -s) COMPREPLY=($(compgen -W "new claimed processing success failure retriable_failure" -- "$cur")); return ;;
    --tag | -t | --requestor | -r | --limit | -n | --timeout | --env | -e | --description | -d | --from) return ;;
  esac

  local options ids=
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    list) options="--status --tag --requestor --limit" ;;
    show | retry) options=""; ids=1 ;;
    stop) options="--force"; ids=1 ;;
    wait) options="--timeout"; ids=1 ;;
    logs) options="--stderr --stdin --follow --task" ;;
    watch) options="--status --tag --from" ;;
    stop-process | pause | resume | health) options="" ;;
    submit)
      options="--tag --timeout --env --stdin --description --requestor --wait --"
      # After the command word, complete the command's own arguments as files.
      for ((i = i + 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
          --) COMPREPLY=($(compgen -c -- "$cur")); [ $((i + 1)) -lt "$COMP_CWORD" ] && COMPREPLY=($(compgen -f -- "$cur")); return ;;
          --tag | -t | --timeout | --env | -e | --stdin | --description | -d | --requestor | -r | --socket) ((i++)) ;;
          -*) ;;
          *) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        esac
      done
      ;;
    *) return ;;
  esac
  if [[ $cur == -* || -z $ids ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(_kestranectl_task_ids)" -- "$cur"))
  fi
}
complete -F _kestranectl kestranectl
