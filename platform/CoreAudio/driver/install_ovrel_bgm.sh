#!/bin/sh
# Installs the loopback driver bundle given as the one argument into the audio system's plug-in folder,
# replacing an older copy; the audio system picks it up on its next look at its devices.
# The folder is OVREL_SIM_AUDIO_PLUGINS, else the world file's path (OVREL_SIM_AUDIO_WORLD) + ".plugins", else
# on the sound server (OVREL_AUDIO_BACKEND=pulse) $XDG_DATA_HOME/ovrel/audio-plugins.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: install_ovrel_bgm.sh <path to Ovrel Background Music Device.driver>" >&2
    exit 2
fi
bundle=$1
if [ ! -f "$bundle/Contents/Info.json" ]; then
    echo "install_ovrel_bgm.sh: not a driver bundle: $bundle" >&2
    exit 1
fi

plugins=${OVREL_SIM_AUDIO_PLUGINS:-}
if [ -z "$plugins" ] && [ "${OVREL_AUDIO_BACKEND:-}" = pulse ] && [ -z "${OVREL_SIM_AUDIO_WORLD:-}" ]; then
    # On the sound server the driver is kept in the user's data folder; the audio platform loads its device.
    plugins=${XDG_DATA_HOME:-${HOME:?}/.local/share}/ovrel/audio-plugins
fi
if [ -z "$plugins" ]; then
    if [ -z "${OVREL_SIM_AUDIO_WORLD:-}" ]; then
        echo "install_ovrel_bgm.sh: no audio world to install into (set OVREL_SIM_AUDIO_WORLD)" >&2
        exit 1
    fi
    plugins=$OVREL_SIM_AUDIO_WORLD.plugins
fi

name=$(basename -- "$bundle")
mkdir -p -- "$plugins"
staging=$(mktemp -d -- "$plugins/.install.XXXXXX")
trap 'rm -rf -- "$staging"' EXIT
cp -R -- "$bundle" "$staging/$name"
rm -rf -- "$plugins/$name"
mv -- "$staging/$name" "$plugins/$name"
echo "installed $name into $plugins"
