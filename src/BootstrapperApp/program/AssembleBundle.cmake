# Fills a setup bundle beside its executable: the property list and the
# resources the window and the run read. The elevation helper is not part of
# it: a bundle a user downloaded is the user's to change, and the helper runs
# with administrator rights only from where root alone can.
#   -DCONTENTS=<bundle>/Contents -DINFO=<Info.plist> -DSOURCE=<source tree>
#   -DBUILT=<build tree>
set(resources "${CONTENTS}/Resources")
file(MAKE_DIRECTORY "${resources}")
file(COPY_FILE "${INFO}" "${CONTENTS}/Info.plist" ONLY_IF_DIFFERENT)
file(COPY_FILE "${SOURCE}/resources/Settings.json" "${resources}/Settings.json" ONLY_IF_DIFFERENT)
file(COPY_FILE "${BUILT}/resources/Strings.bin" "${resources}/Strings.bin" ONLY_IF_DIFFERENT)
file(GLOB screens "${SOURCE}/resources/screens/*.json")
file(GLOB images "${BUILT}/resources/images/*.png")
foreach(file ${screens} ${images})
  get_filename_component(name "${file}" NAME)
  file(COPY_FILE "${file}" "${resources}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE "${CONTENTS}/MacOS/elevated-launch")
