# Installation and the Debian package. Included last by the top-level CMakeLists.txt, so every
# program target exists. The version everywhere is PROJECT_VERSION, set once by project().

set(VC_PACKAGE_MAINTAINER "Velmaund <velmaund@noreply.gitea.com>"
    CACHE STRING "Maintainer of the Debian package: name and e-mail address")
set(VC_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Generated pieces (manual pages, compressed changelog) land here before installation.
set(VC_GENERATED_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${VC_GENERATED_DOCS_DIR})

install(TARGETS video-converter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET video-converter-cli)
    install(TARGETS video-converter-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The header reader a batch's plan runs in place of ffprobe; a helper, not a command of its own.
install(TARGETS video-converter-probe RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/video-converter)
install(FILES ${VC_PACKAGING_DIR}/${VC_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VC_PACKAGING_DIR}/${VC_APP_ID}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${VC_PACKAGING_DIR}/${VC_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# yt-dlp's release key (its published public.key, fingerprint AC0C BBE6 848D 6A87 3464 AF4E 57CF
# 6593 3B5A 7581): the only key an updated yt-dlp is trusted by. Read-only, from the package alone;
# the program finds it at ../share/video-converter/ from its own folder.
install(FILES ${VC_PACKAGING_DIR}/yt-dlp-release-key.asc
    DESTINATION ${CMAKE_INSTALL_DATADIR}/video-converter
    PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)

# Debian wants manual pages and changelogs compressed, without a time stamp in the gzip header
# so that two builds of one source give the same bytes.
function(vc_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9 -n -c ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${source}")
endfunction()

# The window's manual page is written by hand; only its version is filled in.
configure_file(${VC_PACKAGING_DIR}/video-converter.1.in
    ${VC_GENERATED_DOCS_DIR}/video-converter.1 @ONLY)
vc_gzip(${VC_GENERATED_DOCS_DIR}/video-converter.1 ${VC_GENERATED_DOCS_DIR}/video-converter.1.gz)
set(vc_manual_pages ${VC_GENERATED_DOCS_DIR}/video-converter.1.gz)

# The command line's manual page is made from its own --help and --version, plus the examples in
# the include file, so it always describes the program that is built.
if(TARGET video-converter-cli)
    find_program(HELP2MAN help2man REQUIRED)
    set(cli_page ${VC_GENERATED_DOCS_DIR}/video-converter-cli.1)
    set(cli_include ${VC_PACKAGING_DIR}/video-converter-cli.h2m)
    # help2man takes only the first line of a usage as the synopsis, and the program's usage
    # goes on over indented lines: help2man runs it through this wrapper, which joins them. The wrapper bears the program's name, which help2man shows.
    set(cli_for_help2man ${VC_GENERATED_DOCS_DIR}/help2man/video-converter-cli)
    file(GENERATE OUTPUT ${cli_for_help2man}
        CONTENT "#!/bin/sh
if [ \"$1\" = --help ]; then
    '$<TARGET_FILE:video-converter-cli>' --help | sed '1{:a;N;s/\\n[[:space:]]\\{2,\\}/ /;ta;}'
else
    exec '$<TARGET_FILE:video-converter-cli>' \"$@\"
fi
"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
    add_custom_command(OUTPUT ${cli_page}
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section 1
            --name "convert videos and online clips into DNxHR files from a terminal"
            --include ${cli_include} --output ${cli_page} ${cli_for_help2man}
        DEPENDS video-converter-cli ${cli_include} ${cli_for_help2man}
        COMMENT "Generating the manual page of video-converter-cli"
        VERBATIM)
    vc_gzip(${cli_page} ${cli_page}.gz)
    list(APPEND vc_manual_pages ${cli_page}.gz)
endif()

vc_gzip(${VC_PACKAGING_DIR}/changelog ${VC_GENERATED_DOCS_DIR}/changelog.gz)
add_custom_target(vc_docs ALL DEPENDS ${vc_manual_pages} ${VC_GENERATED_DOCS_DIR}/changelog.gz)
install(FILES ${vc_manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VC_PACKAGING_DIR}/copyright ${VC_GENERATED_DOCS_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The watch folder as a systemd user service, an example to copy (the README shows the same unit).
install(FILES ${VC_PACKAGING_DIR}/video-converter-watch.service
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package: video-converter_<version>_amd64.deb, made by `cpack` in the build directory
# (scripts/package.sh). Library dependencies are read from the binaries; the media tools are run,
# not linked, so they are named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME video-converter)
set(CPACK_PACKAGE_VENDOR Velmaund)
set(CPACK_PACKAGE_CONTACT ${VC_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL https://gitea.com/velmaund/video-converter)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert videos into DNxHR files for DaVinci Resolve")
# The extended description; CPack puts the summary above it as the synopsis.
set(vc_description "Video Converter turns a video file, or the address of an online video that it
downloads with yt-dlp, into a QuickTime file with DNxHR video and PCM audio,
which DaVinci Resolve and other editors open without complaint. It offers
four quality levels and never overwrites an existing file.")
if(TARGET video-converter-cli)
    string(APPEND vc_description "
It comes as a desktop window and as a command-line program for batches and
scripts.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${vc_description}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# python3 and gpgv: a checked update of yt-dlp (--update-yt-dlp) fetches with python3 and checks
# the release's signature with gpgv.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, yt-dlp, python3, gpgv")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
