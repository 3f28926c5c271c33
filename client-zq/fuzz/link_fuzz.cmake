# Fuzz targets of the phone link (fuzz preset only); included from client-zq/CMakeLists.txt so that the
# seed corpora sit in client-zq/fuzz/corpus/<target>/.
foreach(target link_frame_fuzz text_record_fuzz input_record_fuzz pad_record_fuzz device_name_record_fuzz
               descriptor_blob_fuzz noise_message2_fuzz link_store_json_fuzz)
  qb_add_fuzz(${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp LIBS qb_client_zq)
endforeach()
