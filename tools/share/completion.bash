# Bash completion for inkpkg and inksim. The options, their choices and the
# subcommands are read from the tools' own --help texts as the words are
# completed, so they are always those of the program at hand.

# The subcommands: the first words of the lines under "Subcommands:" (or
# "Commands:").
_inkflash_subcommands() {
    awk 'tolower($0) ~ /^(sub)?commands:$/ { on = 1; next }
        on && /^[[:space:]]*$/ { on = 0 } on { print $1 }'
}

# One line per option of a --help text: its names, comma-separated, then the
# value it takes, if any ("--arch TEXT:{host,armhf}").
_inkflash_options() {
    sed -n 's/^ \{1,10\}\(-[^ ]*\)\( [^ ]*\)\{0,1\}.*/\1\2/p' | sed 's/  .*//'
}

# Whether an option's value, by its name in the help ("FILE", "DIR=x",
# "FILE:VERSION"), is a file or folder; numbers, sizes and names are not.
_inkflash_names_files() {
    case ${1%%[:=]*} in
        FILE | DIR | PATH | PKG | IMAGE | MANIFEST | SIG | KEY.pub) return 0 ;;
        *) return 1 ;;
    esac
}

# One line per positional of a --help text: its name, then the form of its
# value ("KIND {boot,hard,...}", "PKG REQUIRED").
_inkflash_positionals() {
    awk '/^Positionals:$/ { on = 1; next } on && /^[[:space:]]*$/ { on = 0 } on { print $1, $2 }'
}

# The words a positional takes: the choices its form lists, the commands for
# help's COMMAND, else files.
_inkflash_complete_positional() {
    local subcommands=$1 positional=$2 cur=$3 name form
    read -r name form <<< "$positional"
    if [ "$name" = COMMAND ]; then
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    elif [[ $form == '{'*'}' ]]; then
        form=${form#\{}
        form=${form%\}}
        mapfile -t COMPREPLY < <(compgen -W "${form//,/ }" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_inkflash_complete() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local subcommands subcommand='' word i
    subcommands=$("$tool" --help 2>/dev/null | _inkflash_subcommands)
    local at=0
    for ((i = 1; i < COMP_CWORD; ++i)); do
        for word in $subcommands; do
            if [ "${COMP_WORDS[i]}" = "$word" ]; then subcommand=$word at=$i; break 2; fi
        done
    done
    local options names value choices
    options=$("$tool" ${subcommand:+"$subcommand"} --help 2>/dev/null | _inkflash_options)
    COMPREPLY=()
    if [[ $prev == -* ]]; then
        while read -r names value; do
            [[ ,$names, == *,"$prev",* ]] || continue
            [ -n "$value" ] || break
            if [[ $value == *'{'*'}'* ]]; then
                choices=${value#*\{}
                choices=${choices%%\}*}
                mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
            elif _inkflash_names_files "$value"; then
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return
        done <<< "$options"
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(cut -d' ' -f1 <<< "$options" | tr ',' ' ')" -- "$cur")
    elif [ -z "$subcommand" ]; then
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    else
        # Which positional this word is: the words before it that are not
        # options or their values.
        local count=0
        for ((i = at + 1; i < COMP_CWORD; ++i)); do
            word=${COMP_WORDS[i]}
            [ "$word" = -- ] && { count=-1; break; }
            if [[ $word == -* ]]; then
                while read -r names value; do
                    [[ ,$names, == *,"${word%%=*}",* && -n $value && $word != *=* ]] && ((++i))
                done <<< "$options"
                continue
            fi
            ((++count))
        done
        local positional=
        ((count >= 0)) && positional=$("$tool" "$subcommand" --help 2>/dev/null |
            _inkflash_positionals | sed -n "$((count + 1))p")
        _inkflash_complete_positional "$subcommands" "$positional" "$cur"
    fi
}
complete -o filenames -F _inkflash_complete inkpkg inksim
