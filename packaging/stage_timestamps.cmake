# Runs once cpack has staged a package's files: all of them, and their folders, get the time of
# SOURCE_DATE_EPOCH (cpack_per_format.cmake). The DEB generator would use it anyway; rpmbuild only
# clamps newer times down to it, and would keep an older checkout's times.
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
