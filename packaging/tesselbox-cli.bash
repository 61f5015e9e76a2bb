# bash completion for tesselbox-cli
_tesselbox_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="sources factions models pipeline environment build_environment maps build_maps mapping build_model_mapping catalogue cache"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
        -*) ;;
        *) command="${words[i]}"; break ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands -h --help --version" -- "$cur"))
        return
    fi

    case $prev in
    -o | --out | --catalogue)
        _filedir
        return
        ;;
    --workdir | --models)
        _filedir -d
        return
        ;;
    -j | --jobs | --maps | --name | --system | --faction | --cache-size)
        return
        ;;
    --styles)
        COMPREPLY=($(compgen -W "General Competitive Thematic" -- "$cur"))
        return
        ;;
    esac

    local options="-h --help"
    case $command in
    factions | models | pipeline)
        [[ $command != factions ]] && options+=" -o --out --workdir -j --jobs --cache-first --no-cache --cache-size --all"
        # The source's key, the first argument after the command.
        if [[ $cur != -* && $((cword - i)) -eq 1 ]]; then
            COMPREPLY=($(compgen -W "$(tesselbox-cli sources 2>/dev/null | awk '{print $1}')" -- "$cur"))
            return
        fi
        ;;
    environment | build_environment)
        options+=" -o --out -j --jobs --cache-first --no-cache --cache-size"
        [[ $cur != -* ]] && { _filedir json; return; }
        ;;
    maps | build_maps)
        options+=" -o --out --maps --styles --name --scan -j --jobs --cache-first --no-cache --cache-size"
        [[ $cur != -* ]] && { _filedir json; return; }
        ;;
    mapping | build_model_mapping)
        options+=" --models --catalogue --out --faction --system"
        ;;
    cache)
        options+=" --clear"
        ;;
    catalogue)
        options+=" -o --out --system"
        [[ $cur != -* ]] && { _filedir json; return; }
        ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _tesselbox_cli tesselbox-cli
