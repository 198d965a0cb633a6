# bash completion for velmora: commands, options, and the formats --to takes
# (asked of the tool itself, so they are those of the installed build).

_velmora() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="convert info formats help"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]}
    case $prev in
        --to)
            COMPREPLY=($(compgen -W "$("${words[0]}" formats --extensions 2>/dev/null)" -- "$cur"))
            return
            ;;
        -o | --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -j | --jobs | --width | --height | --rotate | --color-mode | --quality | --page | --pixel-limit | --raw)
            return
            ;;
    esac

    case $command in
        convert)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--to --output-dir -o --recursive -r --jobs -j --no-clobber -n --quiet -q
                    --width --height --rotate --color-mode --quality --page --one-document --pixel-limit --raw
                    --help" -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        info)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--json --pixel-limit --help" -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        formats)
            COMPREPLY=($(compgen -W "--extensions --help" -- "$cur"))
            ;;
        help)
            ((cword == 2)) && COMPREPLY=($(compgen -W "convert info formats" -- "$cur"))
            ;;
    esac
}
complete -o filenames -F _velmora velmora
