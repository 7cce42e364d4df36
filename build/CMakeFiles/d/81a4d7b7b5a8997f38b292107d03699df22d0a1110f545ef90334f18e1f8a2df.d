resources/core_resources_1_autogen/timestamp: \
  /usr/lib/x86_64-linux-gnu/cmake/Qt6Core/Qt6CoreConfigureFileTemplate.in \
  resources/.rcc/qrc_form_resources.cpp \
  /work/main/resources/CMakeLists.txt \
  /usr/bin/cmake
