# bash completion for zentavo                                    -*- shell-script -*-

# Offers the GPU models that start with what was typed, escaped as the shell needs them: a
# word opened with a quote gets the bare names (readline closes the quote), any other word
# gets the spaces escaped with backslashes.
_zentavo_gpus()
{
    local cur=$1 typed name quoted=0
    case $cur in
        \"* | \'*)
            typed=${cur:1}
            quoted=1
            ;;
        *) typed=${cur//\\/} ;;
    esac
    local -a models=('GTX TITAN X' 'TITAN V' 'GV100' 'QV100' 'RTX 2060 Super' 'RTX 3070')
    for name in "${models[@]}"; do
        [[ $name == "$typed"* ]] || continue
        if ((quoted)); then
            COMPREPLY+=("$name")
        else
            COMPREPLY+=("$(printf '%q' "$name")")
        fi
    done
}

_zentavo()
{
    local cur prev words cword split
    _init_completion -s || return

    local modes='functional cycle-accurate'

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help -h --version -v' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'run list-gpus cuda-version upgrade help version' -- "$cur"))
        fi
        return
    fi

    case ${words[1]} in
        run)
            local i
            for ((i = 2; i < cword; i++)); do
                if [[ ${words[i]} == -- ]]; then
                    _filedir
                    return
                fi
            done
            case $prev in
                --mode | -m)
                    COMPREPLY=($(compgen -W "$modes" -- "$cur"))
                    return
                    ;;
                --gpu | -g)
                    _zentavo_gpus "$cur"
                    return
                    ;;
            esac
            $split && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--mode -m --gpu -g --help -h' -- "$cur"))
                return
            fi
            _filedir
            ;;
        cuda-version)
            case $prev in
                --mode | -m)
                    COMPREPLY=($(compgen -W "$modes" -- "$cur"))
                    return
                    ;;
            esac
            $split && return
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--mode -m --help -h' -- "$cur"))
            ;;
        upgrade)
            ((cword == 2)) && [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
    esac
} &&
    complete -F _zentavo zentavo

# ex: filetype=sh
