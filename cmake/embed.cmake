# parlevo_embed_file(<target> <input file> <C++ name>) compiles the file's bytes into target as
#   namespace parlevo::embedded { extern const unsigned char <name>[]; extern const size_t <name>_size; }
# The source is generated at build time, so editing the file rebuilds only this one object.
function(parlevo_embed_file target input name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
