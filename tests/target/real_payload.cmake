# The probe followed by 24 MiB of real ARM code (tools/real-payload), and the
# image around it, for `make profile-real` only: the code comes from Debian
# packages downloaded into this build tree, so no default build makes it.
set(real_probe ${CMAKE_CURRENT_BINARY_DIR}/probe-real.bin)
add_custom_command(OUTPUT ${real_probe}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/real-payload
        ${CMAKE_CURRENT_BINARY_DIR}/probe.bin ${real_probe} ${CMAKE_BINARY_DIR}/real-payload-debs
    DEPENDS probe ${PROJECT_SOURCE_DIR}/tools/real-payload ${CMAKE_CURRENT_SOURCE_DIR}/probe/pad_probe.py
    COMMENT "Real ARM code behind the probe" VERBATIM)
morva_image(image-probe-real KERNEL ${real_probe})
set_target_properties(image-probe-real PROPERTIES EXCLUDE_FROM_ALL TRUE)
