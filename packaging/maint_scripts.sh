#!/bin/sh
# Usage: maint_scripts.sh OUTDIR UNIT...
# Writes the tools package's postinst, prerm and postrm for the systemd units it ships,
# as dh_installsystemd writes them for units that are neither enabled nor started at
# install (the operator enables the instances they want): systemd reads the unit files
# again after every install, upgrade and removal; an upgrade restarts every running
# instance (coopkit-bridge@site.service, say) on the new program; a removal stops them
# first. Nothing is done where systemd does not run (no /run/systemd/system), and
# deb-systemd-invoke keeps to policy-rc.d.
set -eu
out=$1
shift
patterns=""
for unit in "$@"; do
  name=$(basename "$unit")
  case $name in
    *@.*) name="${name%%@.*}@*.${name#*@.}" ;;  # a template: each of its instances
  esac
  patterns="$patterns '$name'"
done
[ -n "$patterns" ] || { echo "maint_scripts: no units" >&2; exit 1; }
mkdir -p "$out"

# The running units of this package, as systemd lists them (a query, no action).
running="systemctl list-units --no-legend --plain --state=running --type=service$patterns"

cat > "$out/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = "configure" ] || [ "\$1" = "abort-upgrade" ] || [ "\$1" = "abort-deconfigure" ] || [ "\$1" = "abort-remove" ]; then
	if [ -z "\${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
		systemctl --system daemon-reload >/dev/null || true
		# An upgrade (configure with the old version): running instances take up the new program.
		if [ -n "\$2" ]; then
			units=\$($running | awk '{ print \$1 }')
			if [ -n "\$units" ]; then
				deb-systemd-invoke restart \$units >/dev/null || true
			fi
		fi
	fi
fi
EOF

cat > "$out/prerm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = "remove" ] && [ -z "\${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
	units=\$($running | awk '{ print \$1 }')
	if [ -n "\$units" ]; then
		deb-systemd-invoke stop \$units >/dev/null || true
	fi
fi
EOF

cat > "$out/postrm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = "remove" ] || [ "\$1" = "purge" ]; then
	if [ -z "\${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
		systemctl --system daemon-reload >/dev/null || true
	fi
fi
EOF
chmod 0755 "$out/postinst" "$out/prerm" "$out/postrm"
