# fish completion for zentavo

set -l commands run cuda-version list-gpus upgrade help version
set -l modes functional cycle-accurate

complete -c zentavo -f

complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a run -d 'Execute CUDA code on a simulated GPU'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a cuda-version -d 'Show the CUDA version of a simulation mode'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a list-gpus -d 'Show the available GPU models'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a upgrade -d 'Upgrade the CLI to the latest version'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help message'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -a version -d 'Show the CLI version'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Show the help message'
complete -c zentavo -n "not __fish_seen_subcommand_from $commands" -s v -l version -d 'Show the CLI version'

complete -c zentavo -n "__fish_seen_subcommand_from run" -F
complete -c zentavo -n "__fish_seen_subcommand_from run" -s m -l mode -x -a "$modes" -d 'Simulation mode'
complete -c zentavo -n "__fish_seen_subcommand_from run" -s g -l gpu -x -d 'GPU model' \
    -a "'GTX TITAN X' 'TITAN V' GV100 QV100 'RTX 2060 Super' 'RTX 3070'"
complete -c zentavo -n "__fish_seen_subcommand_from run" -s h -l help -d 'Show the options'

complete -c zentavo -n "__fish_seen_subcommand_from cuda-version" -s m -l mode -x -a "$modes" -d 'Simulation mode'
complete -c zentavo -n "__fish_seen_subcommand_from cuda-version" -s h -l help -d 'Show the options'

complete -c zentavo -n "__fish_seen_subcommand_from upgrade" -s h -l help -d 'Show what upgrade does'
