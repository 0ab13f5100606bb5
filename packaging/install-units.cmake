# Included by the install script (see CMakeLists.txt beside this file) with
# quorvalin_unit_sources, quorvalin_unit_dir, quorvalin_sbindir,
# quorvalin_bindir, quorvalin_sysconfdir and quorvalin_unit_stage set.
# Runs at install time, when CMAKE_INSTALL_PREFIX holds the prefix in force.

function(quorvalin_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quorvalin_absolute(sbindir "${quorvalin_sbindir}")
quorvalin_absolute(bindir "${quorvalin_bindir}")
quorvalin_absolute(sysconfdir "${quorvalin_sysconfdir}")
quorvalin_absolute(unitdir "${quorvalin_unit_dir}")

file(REMOVE_RECURSE "${quorvalin_unit_stage}")
set(staged "")
foreach(src IN LISTS quorvalin_unit_sources)
  get_filename_component(name "${src}" NAME)
  configure_file("${src}" "${quorvalin_unit_stage}/${name}" @ONLY)
  list(APPEND staged "${quorvalin_unit_stage}/${name}")
endforeach()

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES ${staged})
