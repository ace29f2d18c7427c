# bash completion of avconfig: its commands, their options, and file names
# where a command takes a file.

_avconfig() {
  local commands="export export-install import op check reg decrypt batch"
  local global_options="--store --log-dir --verbose --help -h --version"
  local module_options="--caller-id --pass-phrase-file"
  local operations="export-install gwb_import epc_unregistered"
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The values of options that take one.
  case $previous in
    --store | --pass-phrase-file | -o)
      mapfile -t COMPREPLY < <(compgen -f -- "$current")
      return
      ;;
    --log-dir)
      mapfile -t COMPREPLY < <(compgen -d -- "$current")
      return
      ;;
    --caller-id)
      return
      ;;
  esac

  # The command is the first word that is not a global option or its value.
  local command="" subcommand="" index=1
  while ((index < COMP_CWORD)); do
    local word=${COMP_WORDS[index]}
    if [[ -z $command ]]; then
      case $word in
        --store | --log-dir) ((index++)) ;;
        -*) ;;
        *) command=$word ;;
      esac
    elif [[ $command == reg && -z $subcommand && $word != -* ]]; then
      subcommand=$word
    fi
    ((index++))
  done

  local words="" files=no
  case $command in
    "") words="$global_options $commands" ;;
    export | export-install) words="$module_options --create" files=yes ;;
    import) words="$module_options --dry-run --json" files=yes ;;
    op)
      words="$module_options --dry-run --json" files=yes
      # The operation comes first.
      [[ $current != -* && $previous == op ]] && words=$operations files=no
      ;;
    check) words="--json" files=yes ;;
    decrypt) words=$module_options ;;
    reg)
      case $subcommand in
        "") words="import export" ;;
        import) files=yes ;;
        export) words="-o" ;;
      esac
      ;;
    batch) words="--status-lines" ;;
  esac

  if [[ $current == -* || $files == no ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$current")
  fi
}
complete -o filenames -F _avconfig avconfig avconfig.exe
