# Fills a setup bundle beside its executable: the property list, the
# resources the window and the run read, and the elevated-launch helper.
#   -DCONTENTS=<bundle>/Contents -DINFO=<Info.plist> -DSOURCE=<source tree>
#   -DBUILT=<build tree> -DHELPER=<elevated-launch>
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
file(COPY_FILE "${HELPER}" "${CONTENTS}/MacOS/elevated-launch" ONLY_IF_DIFFERENT)
