/*
 * The sensor library layer: the records and operations through which the
 * program reaches a URG laser range finder on a serial port or over TCP, plus the
 * conversion of the two records to and from the fixed little-endian images
 * that recordings carry. Nothing outside this folder knows how it works.
 */
#ifndef URG_SENSOR_H
#define URG_SENSOR_H

#include <termios.h>

/* Scan request kinds and the "whole range" step markers. */
enum { URG_GD = 0, URG_GS = 1 };
enum { URG_FIRST = -1, URG_LAST = -1 };

typedef enum {
    UrgLaserOff = 0,
    UrgLaserOn = 1,
    UrgLaserUnknown = 2
} urg_laser_state_t;

typedef struct {
    char sensor_type[80];
    long distance_min_;  /* smallest valid range, mm */
    long distance_max_;  /* largest range, mm */
    int area_total_;     /* steps in a full turn */
    int area_min_;       /* first measured step */
    int area_max_;       /* last measured step */
    int area_front_;     /* step that points straight ahead */
    int scan_rpm_;
} urg_parameter_t;

typedef struct {
    char *buffer;
    int buffer_size;
    int first;
    int last;
} urg_ring_t;

typedef struct {
    int errno_;
    char error_string_[256];
    int fd_;
    struct termios sio_;
    urg_ring_t ring_;
    char buffer_[1024];
    char has_last_ch_;
    char last_ch_;
} urg_serial_t;

typedef struct {
    urg_serial_t serial_;
    int errno_;
    urg_parameter_t parameters_;
    int skip_lines_;
    int skip_frames_;
    int capture_times_;
    urg_laser_state_t is_laser_on_;
    long last_timestamp_;
    int remain_times_;
    char remain_data_[3];
    int remain_byte_;
} urg_t;

/* Sizes of the record images in a recording. */
enum { URG_T_IMAGE_SIZE = 1512, URG_PARAMETER_IMAGE_SIZE = 108 };
/* Where the parameter record sits inside the connection record image. */
enum { URG_T_PARAMETERS_OFFSET = 1372 };

/* Every operation returns a value below 0 on failure. */
int urg_connect(urg_t *urg, const char *device, long baudrate);
/* The same scanner family on Ethernet: the same protocol over TCP. */
enum { URG_TCP_PORT = 10940 };
int urg_connectTcp(urg_t *urg, const char *host, int port);
void urg_disconnect(urg_t *urg);
int urg_parameters(urg_t *urg, urg_parameter_t *parameters);
int urg_dataMax(const urg_t *urg);
int urg_requestData(urg_t *urg, int request_type, int first_index, int last_index);
int urg_receiveData(urg_t *urg, long *data, int data_max);
int urg_index2deg(const urg_t *urg, int index);
int urg_laserOff(urg_t *urg);

/* Record images: field by field at fixed offsets, little-endian, 32-bit. */
void urg_packParameters(const urg_parameter_t *p, unsigned char image[URG_PARAMETER_IMAGE_SIZE]);
void urg_unpackParameters(urg_parameter_t *p, const unsigned char image[URG_PARAMETER_IMAGE_SIZE]);
void urg_packConnection(const urg_t *urg, unsigned char image[URG_T_IMAGE_SIZE]);
void urg_unpackConnection(urg_t *urg, const unsigned char image[URG_T_IMAGE_SIZE]);

#endif
