# Read by cpack once per package format, before that format's install runs in the same process:
# install_layout.cmake lays the files out the way that family of systems expects.
set(ENV{UNITSCOPE_PACKAGE_FORMAT} "${CPACK_GENERATOR}")
