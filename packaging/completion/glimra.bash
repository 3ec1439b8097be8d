# Bash completion for glimra: the modes, then each mode's options, and file names where an option
# takes a path.

_glimra()
{
	local current=${COMP_WORDS[COMP_CWORD]}
	local previous=${COMP_WORDS[COMP_CWORD - 1]}
	COMPREPLY=()

	if ((COMP_CWORD == 1)); then
		mapfile -t COMPREPLY < <(compgen -W 'server send get delete -version' -- "$current")
		return 0
	fi

	local options
	case ${COMP_WORDS[1]} in
		server) options='-config' ;;
		send) options='-expires -file -host -json -link -name -passphrase -passphrase-file -qr' ;;
		get) options='-host -id -json -key -link -o -passphrase-file' ;;
		delete) options='-host -id -key -passphrase-file' ;;
		*) return 0 ;;
	esac

	case $previous in
		-config | --config | -file | --file | -o | --o | -passphrase-file | --passphrase-file)
			compopt -o filenames 2>/dev/null
			mapfile -t COMPREPLY < <(compgen -f -- "$current")
			return 0
			;;
		-host | --host | -id | --id | -key | --key | -expires | --expires | -name | --name)
			return 0
			;;
		-link | --link)
			# get's -link takes a link, which is pasted; send's -link is a switch.
			[[ ${COMP_WORDS[1]} == get ]] && return 0
			;;
	esac

	if [[ -z $current || $current == -* ]]; then
		mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
	fi
	return 0
}

complete -F _glimra glimra
