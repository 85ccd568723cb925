# velmora_embed_assets(<target> <function> <base dir> <files...>): compiles the files into
# <target> Brotli-compressed, behind `framework::AssetProvider <function>()` (a qualified name such
# as velmora::startup_assets), declared in "<target>/<function name>.hpp". A relative file is
# taken under <base dir>; each key is the file's path under <base dir> with a leading '/'.
add_executable(velmora_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/assets.cpp)
target_include_directories(velmora_embed_assets PRIVATE ${PROJECT_SOURCE_DIR}/src/framework/include
  ${PROJECT_SOURCE_DIR}/src/support/include)
target_link_libraries(velmora_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto fmt::fmt)

function(velmora_embed_assets target function base_dir)
  string(REPLACE "::" ";" parts "${function}")
  list(GET parts -1 stem)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  set(header ${out_dir}/${stem}.hpp)
  set(source ${out_dir}/${stem}.cpp)
  set(inputs)
  foreach(file IN LISTS ARGN)
    if(IS_ABSOLUTE "${file}")
      list(APPEND inputs "${file}")
    else()
      list(APPEND inputs "${base_dir}/${file}")
    endif()
  endforeach()
  velmora_require_files("the assets of ${target}" ${inputs})
  add_custom_command(OUTPUT ${header} ${source}
    COMMAND velmora_embed_assets --function ${function} --base ${base_dir} --header ${header}
            --source ${source} --include ${target}/${stem}.hpp ${inputs}
    DEPENDS velmora_embed_assets ${inputs}
    COMMENT "Embedding assets into ${target}")
  target_sources(${target} PRIVATE ${header} ${source})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
