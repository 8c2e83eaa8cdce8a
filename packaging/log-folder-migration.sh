# The packages with a dynamic user left /var/log/vela-exporter as systemd's link into
# /var/log/private (mode 0700), which the static user cannot pass: its log folder would be made
# behind the link and stay out of reach. When the folder behind the link holds nothing but
# unitscope's log, it becomes a plain folder of root's again, the log moved into unitscope/.
# Shared with another service, it is left alone and the operator is told.
if [ -L /var/log/vela-exporter ] && [ "$(readlink /var/log/vela-exporter)" = private/vela-exporter ] &&
  [ -d /var/log/private/vela-exporter ]; then
  if [ -z "$(find /var/log/private/vela-exporter -mindepth 1 -maxdepth 1 ! -name unitscope.log \
    ! -name 'unitscope.log.[1-4]')" ]; then
    rm -f /var/log/vela-exporter
    mv /var/log/private/vela-exporter /var/log/vela-exporter
    chown root:root /var/log/vela-exporter
    chmod 0755 /var/log/vela-exporter
    install -d -m 0750 -o unitscope -g unitscope /var/log/vela-exporter/unitscope
    for log in unitscope.log unitscope.log.1 unitscope.log.2 unitscope.log.3 unitscope.log.4; do
      # Files the old service user made: a link among them is not followed.
      if [ -f /var/log/vela-exporter/$log ] && [ ! -L /var/log/vela-exporter/$log ]; then
        mv /var/log/vela-exporter/$log /var/log/vela-exporter/unitscope/$log
        chown -h unitscope:unitscope /var/log/vela-exporter/unitscope/$log
      fi
    done
  else
    echo "unitscope: /var/log/vela-exporter is a dynamic user's folder shared with other" \
      "services; unitscope cannot write its log there until log_path names another folder" >&2
  fi
fi
