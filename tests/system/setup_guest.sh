#!/usr/bin/env bash
# What a person sets up on the guest after installing the package, written
# into its root folder before it boots: the kiosk and the server enabled,
# the server's drop-in as its unit's comments show (the LAN with a token,
# the infrared line on ttyS1, MQTT to the guest's broker, the daemon socket
# for a group), a broker that starts after the server, and two users, one
# of them allowed the daemon socket.
#   setup_guest.sh ROOT
set -euo pipefail

root="$1"

install -d -m 0755 "$root/etc/mibbet"
# A fixed token: the guest is reached only through this machine's loopback.
(umask 077 && echo 'system-test-token-0123456789' >"$root/etc/mibbet/token")

install -d "$root/etc/systemd/system/mibbet-serve.service.d"
cat >"$root/etc/systemd/system/mibbet-serve.service.d/override.conf" <<'UNIT'
[Service]
LoadCredential=token:/etc/mibbet/token
RuntimeDirectory=mibbet
SupplementaryGroups=dialout irremote
ExecStart=
ExecStart=/usr/bin/mibbet-serve --listen 0.0.0.0:8470 --device /dev/ttyS1 --token-file ${CREDENTIALS_DIRECTORY}/token --mqtt mqtt://127.0.0.1 --lircd /run/mibbet/lircd --lircd-group irremote
IPAddressAllow=10.0.2.0/24
DeviceAllow=
DeviceAllow=/dev/ttyS1 rw
UNIT

# The broker comes up after the server, as after a power cut where the
# server wins the race: the server must join it once it is there.
install -d "$root/etc/systemd/system/mosquitto.service.d"
cat >"$root/etc/systemd/system/mosquitto.service.d/after-mibbet.conf" <<'UNIT'
[Unit]
After=mibbet-serve.service
[Service]
ExecStartPre=/bin/sleep 3
UNIT

# One server per further port, each with its own HTTP port.
for instance in ttyS2:8471 ttyS3:8472; do
    install -d "$root/etc/systemd/system/mibbet-serve@${instance%%:*}.service.d"
    printf '[Service]\nEnvironment=MIBBET_LISTEN=127.0.0.1:%s\n' "${instance##*:}" \
        >"$root/etc/systemd/system/mibbet-serve@${instance%%:*}.service.d/port.conf"
done

chroot "$root" groupadd --system irremote
chroot "$root" useradd --create-home --groups irremote alice
chroot "$root" useradd --create-home bob
chroot "$root" systemctl enable --quiet mibbet-kiosk.service mibbet-serve.service mosquitto.service
# The reference daemon comes with its clients but has no remote set up
# here; it would only fail at boot.
chroot "$root" systemctl mask --quiet lircd.service lircd.socket lircd-uinput.service lircmd.service irexec.service
